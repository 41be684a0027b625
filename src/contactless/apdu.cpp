// APDU exchange with an activated ISO 14443-4 card (reader command 0x86).
//
// Request: 02 08 00 N-lo N-hi 86 00 00 APDU... check, N = APDU length + 3;
// frames longer than one report go as a report run. The reader runs the
// block protocol and hands back the card's block:
//   02 02 status len 00 p pcb response...          (one report, len = 2 + response)
//   82 02 status len-lo len-hi p pcb response...   (first report of a run)
// When the card's control byte (pcb) is an S-block of 0xF0 or above, the card
// asks for more time: the host sends its two bytes back in the frame
// 02 08 00 04 00 86 00 pcb wtxm check and reads the next reply.
#include <algorithm>

#include "contactless/picc.h"

extern "C" {
KORVAN_API unsigned char _FLAG = 0;
KORVAN_API unsigned char flagLong = 0;
KORVAN_API unsigned char longtimedata[3] = {0, 0, 0};
}

namespace korvan {

namespace {

constexpr std::uint8_t kCmdApdu = 0x86;
constexpr std::uint8_t kSBlockMin = 0xF0;

// The frame for the next block: the answer to a pending waiting-time
// extension request when there is one, the APDU otherwise.
Frame next_block(ByteView apdu) {
  Frame f(kCmdApdu);
  f.u8(0x00);  // block byte: the reader keeps the block number itself
  _FLAG ^= 1;
  if (flagLong == 1) {
    f.u8(longtimedata[0]).u8(longtimedata[1]);
    flagLong = 0;
  } else {
    f.u8(0x00).bytes(apdu);
  }
  return f;
}

// Copies the response of a (non-S-block) reply into resp, reading the rest
// of a report run. A reply with an unknown marker, or announcing fewer bytes
// than its two protocol bytes, is malformed: reporting a length there would
// hand the caller bytes never written.
int take_response(long handle, const Reply& first, std::uint8_t* resp, std::size_t cap) {
  Sink sink(resp, cap);
  std::size_t total = 0;
  if (int rc = take_reply(handle, first, kContactlessReply, sink, &total); rc != 0)
    return rc == KORVAN_E_HEADER ? KORVAN_E_LOCAL : rc;
  return sink.overflowed() ? KORVAN_E_REPLY_TOO_LONG : static_cast<int>(total);
}

}  // namespace

int picc_transmit(long handle, ByteView apdu, std::uint8_t* resp, std::size_t cap) {
  if (bad_handle(handle)) return KORVAN_E_HANDLE;
  if (apdu.size() > kApduMax) return KORVAN_E_FRAME_TOO_LONG;
  // Each pass sends one block and reads the reply; a waiting-time extension
  // request sends the next pass round with the answer instead of the APDU.
  for (int wtx = 0;; ++wtx) {
    if (int rc = put_frame(handle, next_block(apdu)); rc != 0) return rc;
    Reply r = read_report(handle);
    if (r.b1() != 0x02) return KORVAN_E_LOCAL;  // malformed, or nothing read
    if (r.status() != 0) return KORVAN_E_STATUS;
    if (r.bytes[6] >= kSBlockMin) {
      if (wtx >= kWtxLimit) return KORVAN_E_WTX_LIMIT;
      flagLong = 1;
      longtimedata[0] = r.bytes[6];
      longtimedata[1] = r.bytes[7];
      continue;
    }
    return take_response(handle, r, resp, cap);
  }
}

}  // namespace korvan

extern "C" KORVAN_API int PICC_Reader_Application(long ReaderHandle, long Lenth_of_Command_APDU,
                                                  unsigned char* Command_APDU, unsigned char* Response_APDU) {
  return korvan::guarded([&]() -> int {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    // A caller that set flagLong itself sends the extension answer, not an APDU.
    const bool answer_only = flagLong == 1;
    if (Lenth_of_Command_APDU < 0 || Response_APDU == nullptr) return KORVAN_E_LOCAL;
    if (!answer_only && Lenth_of_Command_APDU > 0 && Command_APDU == nullptr) return KORVAN_E_LOCAL;
    if (static_cast<unsigned long>(Lenth_of_Command_APDU) > korvan::kApduMax) return KORVAN_E_FRAME_TOO_LONG;
    korvan::ByteView apdu;
    if (!answer_only && Lenth_of_Command_APDU > 0)
      apdu = korvan::ByteView(Command_APDU, static_cast<std::size_t>(Lenth_of_Command_APDU));
    return korvan::picc_transmit(ReaderHandle, apdu, Response_APDU, korvan::kApduResponseCap);
  });
}
