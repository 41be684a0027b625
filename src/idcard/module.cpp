// Identity-card module commands. The reader's secure access module reads the
// card by itself; the host asks it to find a card (0xB0), to select it (0xB1)
// and to hand over the card's data (0xB5, a long reply of some 1300 bytes
// during which the reader answers busy while the module reads).
//
// Layout of the read reply: a two-byte module header, the 256-byte text
// block, the 1024-byte packed photo. The record decoder has always taken the
// text from byte 2; the field decoder and the hex dump took it from byte 0,
// which moves every character by one byte and reads the type character from
// the wrong place, so at most one of the two could match a module. Like the
// block with fingerprints (six header bytes before the text), the module puts
// its header first, and every consumer now takes the blocks from the same
// offsets (idcard.h).
#include <cstdio>
#include <cstring>

#include "idcard/idcard.h"

namespace korvan::idcard {

namespace {
constexpr std::uint8_t kFind = 0xB0;
constexpr std::uint8_t kSelect = 0xB1;
constexpr std::uint8_t kRead = 0xB5;
constexpr long kModuleFailed = -2;
}  // namespace

// A reader that does not answer leaves a zeroed report, which would read as
// status 0 ("card found"); a transfer that moved nothing is a failure here.
long request(long h) {
  Reply r;
  if (int rc = transact(h, Frame(kFind), r); rc != 0) return rc;
  if (r.result <= 0) return kModuleFailed;
  return r.status() == 0 ? 0 : kModuleFailed;
}

// The module answers 1 when it cannot select the card; other statuses are
// taken as success.
long select(long h) {
  Reply r;
  if (int rc = transact(h, Frame(kSelect), r); rc != 0) return rc;
  if (r.result <= 0) return kModuleFailed;
  return r.status() == 1 ? kModuleFailed : 0;
}

long read(long h, std::uint8_t* buf, std::size_t cap, std::size_t* len) {
  if (int rc = put_frame(h, Frame(kRead)); rc != 0) return rc;
  int rc = get_msg(h, buf, cap, len);
  // The whole reply has been read off the reader; what fits is kept.
  if (rc == KORVAN_E_REPLY_TOO_LONG) rc = 0;
  return rc;
}

ReadOutcome read_card(long h, CardBlock& block) {
  if (request(h) != 0) return ReadOutcome::NoCard;
  if (select(h) != 0) return ReadOutcome::SelectFailed;
  if (read(h, block.bytes.data(), block.bytes.size(), &block.len) != 0) return ReadOutcome::ReadFailed;
  if (!block.complete()) return ReadOutcome::ReadFailed;
  return ReadOutcome::Ok;
}

}  // namespace korvan::idcard

using korvan::idcard::CardBlock;
using korvan::idcard::ReadOutcome;

extern "C" KORVAN_API long PICC_Reader_ID_Request(long ReaderHandle) {
  if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
  return korvan::idcard::request(ReaderHandle);
}

extern "C" KORVAN_API long PICC_Reader_ID_Select(long ReaderHandle) {
  if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
  return korvan::idcard::select(ReaderHandle);
}

extern "C" KORVAN_API long PICC_Reader_ID_Read(long ReaderHandle, unsigned char* Response) {
  if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
  std::size_t len = 0;
  return korvan::idcard::read(ReaderHandle, Response, korvan::idcard::kResponseCap, &len);
}

extern "C" KORVAN_API long ReadIDMsgTest(long ReaderHandle, char* GenData, char* PicData) {
  if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
  CardBlock block;
  switch (korvan::idcard::read_card(ReaderHandle, block)) {
    case ReadOutcome::Ok:
      break;
    case ReadOutcome::NoCard:
      korvan::idcard::put_text(GenData, "无卡");
      return -2;
    case ReadOutcome::SelectFailed:
    case ReadOutcome::ReadFailed:
      return -4;
  }
  korvan::put_hex(block.text(), GenData);
  korvan::put_hex(block.photo(), PicData);
  return 0;
}
