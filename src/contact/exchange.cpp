// Contact APDU exchange: command 0x72 carries one APDU to the card in a slot,
//   02 08 00 N-lo N-hi 72 slot 00 APDU... check      (N = APDU length + 3)
// and the reply data is the card's answer (data, then SW1 SW2). The reader
// does the ISO 7816-3 transmission; the status word is not judged here.
#include <algorithm>

#include "contact/contact.h"

namespace korvan::contact {

namespace {

struct SlotCode {
  std::uint8_t slot_no;
  std::uint8_t byte;
};
// The user card and the four SAMs, known to every contact command.
constexpr SlotCode kBasicSlots[] = {{0x01, 0x0C}, {0x11, 0x0D}, {0x12, 0x0E}, {0x13, 0x0F}, {0x14, 0x10}};
// Further codes cold reset knows.
constexpr SlotCode kColdResetSlots[] = {{0x21, 0x8D}, {0x22, 0x8E}, {0x23, 0x8F}, {0x24, 0x90}};
// Further codes the wide-slot exchange knows.
constexpr SlotCode kWideSlots[] = {{0x21, 0x8C}, {0x31, 0x8D}, {0x32, 0x8E}, {0x33, 0x8F}, {0x34, 0x90}, {0x22, 0x91}};

template <std::size_t N>
bool find(const SlotCode (&table)[N], std::uint8_t slot_no, std::uint8_t& byte) {
  for (const SlotCode& c : table)
    if (c.slot_no == slot_no) {
      byte = c.byte;
      return true;
    }
  return false;
}

}  // namespace

std::uint8_t slot_byte(std::uint8_t slot_no, SlotTable table) {
  std::uint8_t byte = 0x00;  // a slot the table does not know
  if (find(kBasicSlots, slot_no, byte)) return byte;
  if (table == SlotTable::ColdReset) find(kColdResetSlots, slot_no, byte);
  if (table == SlotTable::Wide) find(kWideSlots, slot_no, byte);
  return byte;
}

namespace {

// The wide-slot reply: read at once, no busy polling (busy ends the exchange
// like any other status). Nothing of the card's answer is in a report with
// an unknown marker.
long read_wide_reply(long handle, std::uint8_t* out, std::size_t cap) {
  Reply r = read_report(handle);
  if (r.result <= 0) return KORVAN_E_TRANSFER;
  if (r.status() != 0) return KORVAN_E_STATUS;
  Sink sink(out, cap);
  std::size_t total = 0;
  if (int rc = take_reply(handle, r, kWideReply, sink, &total); rc != 0) return rc;
  return sink.overflowed() ? KORVAN_E_REPLY_TOO_LONG : static_cast<long>(total);
}

}  // namespace

long exchange(long handle, std::uint8_t slot_no, Route route, ByteView apdu, std::uint8_t* out, std::size_t cap) {
  if (bad_handle(handle)) return KORVAN_E_HANDLE;
  if (apdu.size() > kMaxApdu) return KORVAN_E_FRAME_TOO_LONG;
  const SlotTable table = route == Route::Wide ? SlotTable::Wide : SlotTable::Basic;
  Frame f(kCmdApdu);
  f.u8(slot_byte(slot_no, table)).u8(0x00).bytes(apdu);
  Bytes msg = f.build();

  if (route == Route::Wide) {
    // A command the reader never got must not be answered by the report it
    // still holds from the previous one.
    if (int rc = put_msg(handle, msg); rc != 0) return rc;
    return read_wide_reply(handle, out, cap);
  }

  // The plain exchange sends the frame followed by one 0x00 byte, so an APDU
  // of 23 bytes (a 32-byte frame) already takes a second report.
  msg.push_back(0x00);
  if (int rc = put_msg(handle, msg); rc != 0) return rc;
  if (route == Route::Pausing) pause_micros(5000);
  std::size_t len = 0;
  int rc = get_msg(handle, out, cap, &len);
  if (rc != 0) return rc;
  return static_cast<long>(len);
}

}  // namespace korvan::contact

namespace {

long public_exchange(long handle, unsigned char slot_no, korvan::contact::Route route, long length, unsigned char* apdu,
                     unsigned char* response) {
  return korvan::guarded<long>(KORVAN_E_LOCAL, [&]() -> long {
    if (korvan::bad_handle(handle)) return KORVAN_E_HANDLE;
    if (length < 0 || static_cast<unsigned long>(length) > korvan::contact::kMaxApdu) return KORVAN_E_FRAME_TOO_LONG;
    korvan::ByteView cmd(apdu, static_cast<std::size_t>(length));
    return korvan::contact::exchange(handle, slot_no, route, cmd, response, korvan::contact::kMaxAnswer);
  });
}

}  // namespace

extern "C" KORVAN_API long ICC_Reader_Application(long ReaderHandle, unsigned char ICC_Slot_No,
                                                  long Lenth_of_Command_APDU, unsigned char* Command_APDU,
                                                  unsigned char* Response_APDU) {
  return public_exchange(ReaderHandle, ICC_Slot_No, korvan::contact::Route::Plain, Lenth_of_Command_APDU, Command_APDU,
                         Response_APDU);
}

extern "C" KORVAN_API long ICC_Reader_Application82(long ReaderHandle, unsigned char ICC_Slot_No,
                                                    long Lenth_of_Command_APDU, unsigned char* Command_APDU,
                                                    unsigned char* Response_APDU) {
  return public_exchange(ReaderHandle, ICC_Slot_No, korvan::contact::Route::Pausing, Lenth_of_Command_APDU,
                         Command_APDU, Response_APDU);
}

extern "C" KORVAN_API long ICC_Reader_ApplicationBE(long ReaderHandle, unsigned char ICC_Slot_No,
                                                    long Lenth_of_Command_APDU, unsigned char* Command_APDU,
                                                    unsigned char* Response_APDU) {
  return public_exchange(ReaderHandle, ICC_Slot_No, korvan::contact::Route::Wide, Lenth_of_Command_APDU, Command_APDU,
                         Response_APDU);
}
