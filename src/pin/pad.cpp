// The PIN pad: prompts, PIN collection and the stop-waiting command, and the
// two entry points that collect a six-digit PIN (iTyPass on the caller's
// reader, iReaderGetPass on the keyboard-mode reader it opens itself).
//
// A collection starts with the 6C request. The pad answers at once with the
// PIN when it already has one; otherwise it keeps collecting, and every read
// of its report tells how far it is: status 0 with the keys, status 3 when
// the cardholder cancelled, any other status (0xCC among them) while the
// cardholder is still typing. The host reads the report every 200 ms until
// its budget is spent, then sends the stop command (B3, flag 1).
#include <algorithm>

#include "pin/pin.h"

namespace korvan::pin {

namespace {

// Takes the keys out of a pad report: 0 with the count the pad announces in
// *rlen and the keys in out (a run of reports is read to its end; what does
// not fit in cap is dropped), or the state the report tells.
int take_keys(long handle, const Reply& r, std::uint8_t* rlen, std::uint8_t* out, std::size_t cap) {
  if (r.result <= 0) return kReadFailed;
  if (r.status() != 0) {
    *rlen = 0;
    return r.status() == kStatusCancelled ? kCancelled : kNotFinished;
  }
  if (r.marker() != kMarkLast && r.marker() != kMarkMore) return kNotFinished;
  // The count is the length's low byte: no PIN reply is 256 bytes long.
  *rlen = r.len8();
  Sink sink(out, cap);
  std::size_t length = 0;
  return take_reply(handle, r, kLongReply, sink, &length) == 0 ? 0 : kReadFailed;
}

}  // namespace

std::uint8_t prompt_type(unsigned char audiocmd) {
  struct Prompt {
    unsigned char selector;
    std::uint8_t type;
  };
  static constexpr Prompt kPrompts[] = {
      {kPromptVerify, 4},
      {kPromptNewAgain, 11},
      {kPromptCurrent, 13},
      {kPromptNew, 12},
  };
  for (const Prompt& p : kPrompts)
    if (p.selector == audiocmd) return p.type;
  return audiocmd;
}

int pass_get(long handle, std::uint8_t* rlen, std::uint8_t time, std::uint8_t start, std::uint8_t stop,
             std::uint8_t* out, std::size_t cap) {
  // The pad reads the request as three parameters; the stop byte follows
  // all the same and the check byte covers it.
  const Frame f = Frame(0x6C).u8(time).u8(start).u8(stop).declared_n(3);
  Reply r;
  if (int rc = transact(handle, f, r); rc != 0) return rc;
  // Only a report carrying the keys counts here; anything else means the
  // pad is still collecting (the polls that follow tell more).
  const int rc = take_keys(handle, r, rlen, out, cap);
  if (rc == 0) return 0;
  *rlen = 0;
  return kNotFinished;
}

int pass_check(long handle, std::uint8_t* rlen, std::uint8_t* out, std::size_t cap) {
  return take_keys(handle, read_report(handle), rlen, out, cap);
}

int get_input(long handle, std::uint8_t ctime, std::uint8_t* rlen, std::uint8_t start, std::uint8_t stop,
              std::uint8_t* out, std::size_t cap) {
  const int first = pass_get(handle, rlen, ctime, start, stop, out, cap);
  if (first == 0) return 0;
  // A request that never reached the pad started no collection to wait for.
  if (first == KORVAN_E_TRANSFER) return first;
  // The first look follows the request at once; then one every 200 ms.
  for (long budget = static_cast<long>(ctime) * 1000; budget > 0; budget -= kPollMillis) {
    const int rc = pass_check(handle, rlen, out, cap);
    if (rc != kNotFinished) return rc;
    pause_micros(kPollMicros);
  }
  ICC_GetTimeOut(handle, kStopPinEntry);
  return kNotFinished;
}

}  // namespace korvan::pin

using namespace korvan::pin;

extern "C" KORVAN_API long ICC_DispSound(long ReaderHandle, unsigned char type, unsigned char nMode) {
  return korvan::guarded([&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    korvan::Reply r;
    if (int rc = korvan::transact(ReaderHandle, korvan::Frame(0x6B).u8(type).u8(nMode), r); rc != 0) return rc;
    return r.status() == 0 ? 0 : KORVAN_E_STATUS;
  });
}

extern "C" KORVAN_API long ICC_PassGet(long ReaderHandle, unsigned char* rlen, unsigned char time,
                                       unsigned char start, unsigned char stop, unsigned char* cpass) {
  return korvan::guarded([&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    return pass_get(ReaderHandle, rlen, time, start, stop, cpass, kPadReplyMax);
  });
}

extern "C" KORVAN_API long ICC_PassCheck(long ReaderHandle, unsigned char* rlen, unsigned char* cpass) {
  return korvan::guarded([&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    return pass_check(ReaderHandle, rlen, cpass, kPadReplyMax);
  });
}

extern "C" KORVAN_API long ICC_GetTimeOut(long ReaderHandle, unsigned char flag) {
  return korvan::guarded([&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    korvan::Reply r;
    if (int rc = korvan::transact(ReaderHandle, korvan::Frame(0xB3).u8(flag), r); rc != 0) return rc;
    // A device that did not take the stop answers a non-zero status.
    constexpr long kNotStopped = -2;
    return r.status() == 0 ? 0 : kNotStopped;
  });
}

extern "C" KORVAN_API long ICC_GetInputPass(long ReaderHandle, unsigned char ctime, unsigned char* rlen,
                                            unsigned char start, unsigned char stop, unsigned char* cpass) {
  return korvan::guarded([&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    return get_input(ReaderHandle, ctime, rlen, start, stop, cpass, kPadReplyMax);
  });
}

namespace {

// What the two entry points do with a collection's outcome.
struct EntryTexts {
  const char* cancelled;  // null: the pad's code (-3) is returned as it is, no message
  const char* timed_out;  // null: likewise -2
};

constexpr char kWrongLength[] = "输入密码长度错";
constexpr long kEntryCancelled = -31, kEntryTimedOut = -32, kEntryWrongLength = -33, kEntryFailed = -51;

// Prompts and collects six keys on an open pad. The PIN goes to cpass as six
// ASCII digits (no terminator): the pad sends digits as values 0 to 9 or as
// the characters "0" to "9".
long collect_six(long handle, unsigned char ctimeout, unsigned char audiocmd, std::uint8_t mode, std::uint8_t stop,
                 const EntryTexts& texts, unsigned char* cpasslen, char* cpass) {
  // A handle the library did not open reaches no pad: the collection fails.
  if (korvan::bad_handle(handle)) return kEntryFailed;
  ICC_DispSound(handle, prompt_type(audiocmd), mode);
  Secret<kEntryBuffer> keys;
  std::uint8_t len = 0;
  const int rc = get_input(handle, ctimeout, &len, 0, stop, keys.udata(), keys.size());
  if (rc == kCancelled || rc == kNotFinished) {
    const char* text = rc == kCancelled ? texts.cancelled : texts.timed_out;
    if (text == nullptr) return rc;
    korvan::put_text(cpass, text);
    return rc == kCancelled ? kEntryCancelled : kEntryTimedOut;
  }
  if (rc != 0) return kEntryFailed;
  if (len != 6) {
    korvan::put_text(cpass, kWrongLength);
    return kEntryWrongLength;
  }
  for (std::size_t i = 0; i < 6; ++i) {
    const std::uint8_t k = keys.udata()[i];
    cpass[i] = static_cast<char>(k < '0' ? k + '0' : k);
  }
  *cpasslen = 6;
  return 0;
}

}  // namespace

extern "C" KORVAN_API long iTyPass(long ReaderHandle, unsigned char ctimeout, char* /*cdsp*/, unsigned char audiocmd,
                                   unsigned char* cpasslen, char* cpass) {
  return korvan::guarded([&]() -> long {
    if (ReaderHandle < 0) {
      korvan::put_text(cpass, "打开端口失败！");
      return KORVAN_E_OPEN;
    }
    // Any other handle the library did not open fails in the pad commands.
    return collect_six(ReaderHandle, ctimeout, audiocmd, 1, 0, {"用户取消密码输入", "密码输入操作超时"}, cpasslen,
                       cpass);
  });
}

extern "C" KORVAN_API long iReaderGetPass(unsigned char ctimeout, char* /*cdsp*/, unsigned char audiocmd,
                                          unsigned char* cpasslen, char* cpass) {
  return korvan::guarded([&]() -> long {
    // The keyboard-mode reader carries the pad; it is closed again on every
    // path once it opened.
    const korvan::OwnedReader pad(ICC_Reader_KeyboardOpen);
    if (!pad.ok()) {
      korvan::put_text(cpass, "打开键盘失败！");
      return KORVAN_E_OPEN;
    }
    return collect_six(pad.handle(), ctimeout, audiocmd, 0, 1, {nullptr, nullptr}, cpasslen, cpass);
  });
}

namespace korvan::pin {

int enter_pins(unsigned char timeout, std::span<const unsigned char> prompts, Entry* entries) {
  int i = 0;
  for (unsigned char prompt : prompts) {
    Entry& e = entries[i];
    unsigned char len = 0;
    char display[] = "";
    e.result = iReaderGetPass(timeout, display, prompt, &len, e.buffer.data());
    if (e.result < 0) return i;
    ++i;
  }
  return -1;
}

}  // namespace korvan::pin
