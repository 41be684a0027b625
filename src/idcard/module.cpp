// Identity-card module commands. The reader's secure access module reads the
// card by itself; the host asks it to find a card (0xB0), to select it (0xB1)
// and to hand over the card's data (0xB5, a long reply of some 1300 bytes
// during which the reader answers busy while the module reads).
//
// Layout of the read reply: a two-byte module header, the 256-byte text
// block, the 1024-byte packed photo. As in the block with fingerprints (six
// header bytes before the text), the module puts its header first. Every
// consumer (the record decoder, the field decoder, the hex dump) takes the
// blocks after the header, at the offsets in idcard.h: a text read from
// byte 0 would move every character by one byte and miss the type character.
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
  // The find command refuses a handle <= 0 (-12) before anything is sent;
  // like any failed find, that reads as no card.
  if (bad_handle(h) || request(h) != 0) return ReadOutcome::NoCard;
  if (select(h) != 0) return ReadOutcome::SelectFailed;
  if (read(h, block.bytes.data(), block.bytes.size(), &block.len) != 0) return ReadOutcome::ReadFailed;
  if (!block.complete()) return ReadOutcome::ReadFailed;
  return ReadOutcome::Ok;
}

int read_failure(ReadOutcome outcome, char* message, ReadFailureCodes codes) {
  switch (outcome) {
    case ReadOutcome::Ok:
      return 0;
    case ReadOutcome::NoCard:
      put_text(message, "无卡");
      return codes.no_card;
    case ReadOutcome::SelectFailed:
    case ReadOutcome::ReadFailed:
      break;
  }
  return codes.failed;
}

}  // namespace korvan::idcard

using korvan::idcard::CardBlock;
using korvan::idcard::ReadOutcome;

extern "C" KORVAN_API long PICC_Reader_ID_Request(long ReaderHandle) {
  return korvan::guarded(long{KORVAN_E_LOCAL}, [&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    return korvan::idcard::request(ReaderHandle);
  });
}

extern "C" KORVAN_API long PICC_Reader_ID_Select(long ReaderHandle) {
  return korvan::guarded(long{KORVAN_E_LOCAL}, [&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    return korvan::idcard::select(ReaderHandle);
  });
}

extern "C" KORVAN_API long PICC_Reader_ID_Read(long ReaderHandle, unsigned char* Response) {
  return korvan::guarded(long{KORVAN_E_LOCAL}, [&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    std::size_t len = 0;
    return korvan::idcard::read(ReaderHandle, Response, korvan::idcard::kResponseCap, &len);
  });
}

extern "C" KORVAN_API long ReadIDMsgTest(long ReaderHandle, char* GenData, char* PicData) {
  return korvan::guarded(long{KORVAN_E_LOCAL}, [&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    CardBlock block;
    const ReadOutcome outcome = korvan::idcard::read_card(ReaderHandle, block);
    if (int rc = korvan::idcard::read_failure(outcome, GenData, korvan::idcard::kDumpReadCodes); rc != 0) return rc;
    korvan::put_hex(block.text(), GenData);
    korvan::put_hex(block.photo(), PicData);
    return 0;
  });
}
