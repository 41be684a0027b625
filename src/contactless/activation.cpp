// ISO 14443 activation: card type, request, anticollision, select, RF field
// and power-on (RATS / ATTRIB). The reader runs the radio protocol; each step
// is one short frame and one reply report.
#include "contactless/picc.h"

namespace korvan {

namespace {

constexpr std::uint8_t kCmdSetType = 0x87;
constexpr std::uint8_t kCmdRequest = 0x41;
constexpr std::uint8_t kCmdAnticoll = 0x42;
constexpr std::uint8_t kCmdSelect = 0x43;
constexpr std::uint8_t kCmdSelect1 = 0x8A;
constexpr std::uint8_t kCmdRf = 0x4E;
constexpr std::uint8_t kCmdPowerOnA = 0x85;
constexpr std::uint8_t kCmdPowerOnB = 0x88;

// Header and status judged in that order; `bad_header` is the code this
// command gives for a malformed reply.
int judge(const Reply& r, int bad_header) {
  if (!r.header_ok()) return bad_header;
  return r.status();
}

int simple(long h, const Frame& f, int bad_header) {
  if (bad_handle(h)) return KORVAN_E_HANDLE;
  Reply r;
  if (int rc = transact(h, f, r); rc != 0) return rc;
  return judge(r, bad_header);
}

int power_on(long h, std::uint8_t code, unsigned char* out) {
  if (bad_handle(h)) return KORVAN_E_HANDLE;
  Reply r;
  const int rc = transact(h, Frame(code), r);
  _FLAG = 0;  // a fresh activation starts the block protocol over
  if (rc != 0) return rc;
  if (!r.header_ok()) return KORVAN_E_LOCAL;
  if (r.status() != 0) return KORVAN_E_STATUS;
  // The activation answer starts at byte 4; one report holds 28 bytes of it
  // whatever the count byte claims.
  return static_cast<int>(r.copy_data(4, r.len8(), out, kFromByte4Max));
}

}  // namespace

}  // namespace korvan

using korvan::Frame;

extern "C" KORVAN_API int PICC_Reader_SetTypeA(long ReaderHandle) {
  return korvan::guarded(
      [&] { return korvan::simple(ReaderHandle, Frame(korvan::kCmdSetType).u8(0x41), KORVAN_E_LOCAL); });
}

extern "C" KORVAN_API int PICC_Reader_SetTypeB(long ReaderHandle) {
  return korvan::guarded(
      [&] { return korvan::simple(ReaderHandle, Frame(korvan::kCmdSetType).u8(0x42), KORVAN_E_LOCAL); });
}

// No handle check: the frame goes out whatever the handle (the link refuses
// to hand libusb a handle of 0 or less, so such a request ends with -15).
extern "C" KORVAN_API int PICC_Reader_Request(long ReaderHandle) {
  return korvan::guarded([&] {
    korvan::Reply r;
    if (int rc = korvan::transact(ReaderHandle, Frame(korvan::kCmdRequest), r); rc != 0) return rc;
    return korvan::judge(r, KORVAN_E_HEADER);
  });
}

extern "C" KORVAN_API int PICC_Reader_anticoll(long ReaderHandle, unsigned char* uid) {
  return korvan::guarded([&] {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    korvan::Reply r;
    if (int rc = korvan::transact(ReaderHandle, Frame(korvan::kCmdAnticoll), r); rc != 0) return rc;
    if (int rc = korvan::judge(r, KORVAN_E_HEADER); rc != 0) return rc;
    r.copy_data(4, r.len8(), uid, korvan::kUidMax);
    return 0;
  });
}

extern "C" KORVAN_API int PICC_Reader_Select(long ReaderHandle) {
  return korvan::guarded([&] { return korvan::simple(ReaderHandle, Frame(korvan::kCmdSelect), KORVAN_E_LOCAL); });
}

extern "C" KORVAN_API int PICC_Reader_Select1(long ReaderHandle) {
  return korvan::guarded([&] { return korvan::simple(ReaderHandle, Frame(korvan::kCmdSelect1), KORVAN_E_LOCAL); });
}

extern "C" KORVAN_API long PICC_Reader_RFControl(long ReaderHandle, short flag) {
  return korvan::guarded([&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    korvan::Reply r;
    const auto f = static_cast<std::uint8_t>(static_cast<unsigned short>(flag) & 0xFF);
    if (int rc = korvan::transact(ReaderHandle, Frame(korvan::kCmdRf).u8(f), r); rc != 0) return rc;
    // Only the status is judged; a reply that never came is not a success.
    if (r.result <= 0) return KORVAN_E_TRANSFER;
    return r.status();
  });
}

extern "C" KORVAN_API int PICC_Reader_PowerOnTypeA(long ReaderHandle, unsigned char* Response) {
  return korvan::guarded([&] { return korvan::power_on(ReaderHandle, korvan::kCmdPowerOnA, Response); });
}

extern "C" KORVAN_API int PICC_Reader_PowerOnTypeB(long ReaderHandle, unsigned char* Response) {
  return korvan::guarded([&] { return korvan::power_on(ReaderHandle, korvan::kCmdPowerOnB, Response); });
}
