// Serial-style interface: the older style where an application opens a
// "port" once, resets a card by card type, and exchanges APDUs given field by
// field with the status word handed back in separate bytes. The connection
// lives in the process-wide rHandle.
#include <array>
#include <cstdio>
#include <cstring>

#include "contact/contact.h"

extern "C" {
KORVAN_API long rHandle = 0;
}

namespace {

// Card type to slot number: 0 user card, 1 SAM 1, 2 SAM 2; any other value
// is a slot number already.
std::uint8_t slot_of(unsigned char card_type) {
  switch (card_type) {
    case 0:
      return 0x01;
    case 1:
      return 0x11;
    case 2:
      return 0x12;
    default:
      return card_type;
  }
}

// Working buffers of an exchange: 1,000 bytes of command (a header and up to
// 255 data bytes always fit), 3,000 bytes of answer.
constexpr std::size_t kCommandCap = 1000;
constexpr std::size_t kAnswerCap = 3000;

// Instructions whose P3 is Le (expected length) rather than Lc: GET
// CHALLENGE, READ BINARY, READ RECORD, GET RESPONSE.
bool le_only(unsigned char ins) { return ins == 0x84 || ins == 0xB0 || ins == 0xB2 || ins == 0xC0; }

}  // namespace

extern "C" KORVAN_API int OpenComm(int /*Comm*/, int /*Baud*/) {
  return korvan::guarded(int{KORVAN_E_HEADER}, [] {
    char dev[] = "USB1";
    rHandle = ICC_Reader_Open(dev);
    // Every failure to open is folded into one code; the open printed why.
    return rHandle < 0 ? KORVAN_E_HEADER : 0;
  });
}

extern "C" KORVAN_API void CloseComm(void) {
  korvan::guarded([] { ICC_Reader_Close(rHandle); });
}

extern "C" KORVAN_API int ResetCard(unsigned char CardType, unsigned char* ATR) {
  return korvan::guarded([&] {
    const std::uint8_t slot = slot_of(CardType);
    std::printf("CardType:%d rHandle:%ld %d \n", slot, rHandle, __LINE__);
    const long rc = ICC_Reader_pre_PowerOn(rHandle, slot, ATR);
    std::printf("CardType:%d rHandle:%ld %d \n", slot, rHandle, __LINE__);
    return static_cast<int>(rc);
  });
}

extern "C" KORVAN_API int SendInAndOutAPDU(unsigned char CardType, unsigned char CLA, unsigned char INS,
                                           unsigned char P1, unsigned char P2, unsigned char L_in,
                                           unsigned char* data_in, int /*Le*/, unsigned char* L_out,
                                           unsigned char* data_out, unsigned char* ad_SW1, unsigned char* ad_SW2) {
  return korvan::guarded(int{KORVAN_E_STATUS}, [&] {
    std::array<std::uint8_t, kCommandCap> command{};
    std::array<std::uint8_t, kAnswerCap> answer{};
    command[0] = CLA;
    command[1] = INS;
    command[2] = P1;
    command[3] = P2;
    command[4] = L_in;
    std::size_t length = 5;
    if (!le_only(INS) && L_in > 0) {
      std::memcpy(command.data() + 5, data_in, L_in);
      length += L_in;
    }
    const long n = korvan::contact::exchange(rHandle, slot_of(CardType), korvan::contact::Route::Plain,
                                             korvan::ByteView(command.data(), length), answer.data(), answer.size());
    *L_out = static_cast<unsigned char>(n > 2 ? n - 2 : n);
    // Every failure of the exchange is folded into -20, and so is an answer
    // too short to end in a status word.
    if (n < 2) return KORVAN_E_STATUS;
    std::memcpy(data_out, answer.data(), static_cast<std::size_t>(n));
    *ad_SW1 = answer[static_cast<std::size_t>(n) - 2];
    *ad_SW2 = answer[static_cast<std::size_t>(n) - 1];
    return 0;
  });
}
