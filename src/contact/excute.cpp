// Hex-string APDU commands on the contact slots. Card scripts state each APDU
// as hex text ("00a4020002ef05") and get back the answer as hex text, the
// answer's data bytes, or a PIN verdict. T=0 cards answer 61xx when data is
// waiting (fetched with GET RESPONSE) and 6Cxx when Le was wrong (the command
// goes again with Le = xx); both are completed here so scripts see the final
// answer.
#include "contact/excute.h"

#include <cstring>

#include "contact/contact.h"

namespace korvan::excute {

namespace {

// SW1 of a status word: 61..6F (warnings, errors, 61xx) or 90..9F. Anything
// else (a 00 00 answer, say) is not a status word, and reading it as one
// would make a broken answer look like success or like a data length.
bool valid_sw1(std::uint8_t sw1) { return (sw1 >= 0x61 && sw1 <= 0x6F) || (sw1 >= 0x90 && sw1 <= 0x9F); }

bool accepted(std::uint8_t sw1) { return sw1 == 0x90 || sw1 == 0x61; }

}  // namespace

bool to_apdu(const char* text, Bytes& apdu) {
  apdu.clear();
  if (text == nullptr) return false;
  const std::size_t pairs = std::strlen(text) / 2;
  apdu.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi == kNotHexDigit || lo == kNotHexDigit) return false;
    apdu.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

Outcome run(const char* cmd, const Channel& channel, std::size_t cap, FailureCodes codes) {
  auto fail = [](int code, long own) { return Outcome{code == kOwnCode ? static_cast<int>(own) : code, {}}; };
  Bytes apdu;
  if (!to_apdu(cmd, apdu)) return fail(codes.first, KORVAN_E_BAD_HEX);

  Bytes answer(cap);
  std::size_t len = 0;
  // One exchange into `answer`: its length (>= 2, a real status word at the
  // end) or a negative code.
  auto exchange = [&](ByteView a) -> long {
    const long n = channel(a, answer.data(), answer.size());
    if (n < 0) return n;
    if (n > static_cast<long>(answer.size())) return KORVAN_E_REPLY_TOO_LONG;
    if (n < 2 || !valid_sw1(answer[static_cast<std::size_t>(n) - 2])) return KORVAN_E_NO_SW;
    len = static_cast<std::size_t>(n);
    return n;
  };
  auto sw1 = [&] { return answer[len - 2]; };
  auto sw2 = [&] { return answer[len - 1]; };
  auto status = [&] { return static_cast<int>(sw1()) << 8 | sw2(); };
  auto get_response = [&]() -> long {
    const std::uint8_t gr[5] = {0x00, 0xC0, 0x00, 0x00, sw2()};
    return exchange(gr);
  };

  if (long n = exchange(apdu); n < 0) return fail(codes.first, n);
  if (sw1() == 0x61) {
    if (long n = get_response(); n < 0) return fail(codes.first, n);
  } else if (sw1() == 0x6C) {
    // Same command, P3 (Le) set to what the card has; a case-1 APDU grows a P3.
    if (apdu.size() < 5) apdu.resize(5, 0x00);
    apdu[4] = sw2();
    if (long n = exchange(ByteView(apdu.data(), 5)); n < 0) return fail(codes.resend, n);
    if (!accepted(sw1())) return Outcome{status(), {}};
    if (sw1() == 0x61) {
      if (long n = get_response(); n < 0) return fail(codes.resend, n);
    }
  }
  if (!accepted(sw1())) return Outcome{status(), {}};
  answer.resize(len);
  return Outcome{0, std::move(answer)};
}

int write_raw(ByteView answer, char* out) {
  const std::size_t n = answer.size() - 2;
  std::memcpy(out, answer.data(), n);
  return static_cast<int>(n);
}

int run_pin(const char* cmd, const Channel& channel) {
  constexpr int kFailed = 1000;
  Bytes apdu;
  if (!to_apdu(cmd, apdu)) return kFailed;
  Bytes answer(kPinAnswerCap);
  const long n = channel(apdu, answer.data(), answer.size());
  if (n < 2 || n > static_cast<long>(answer.size())) return kFailed;
  // A PIN command carries no data: its answer is the status word.
  const std::uint8_t sw1 = answer[static_cast<std::size_t>(n) - 2];
  const std::uint8_t sw2 = answer[static_cast<std::size_t>(n) - 1];
  if (!valid_sw1(sw1)) return kFailed;
  if (sw1 == 0x90) return 0;
  if (sw1 == 0x63) {
    // 63Cx: wrong PIN, x tries left. With no tries left (or no count) the
    // verdict must still be a failure: SW1 itself, as for any other status.
    const int tries = sw2 & 0x0F;
    return tries != 0 ? tries : sw1;
  }
  return sw1;
}

int hex_form(const char* cmd, const Channel& channel, FailureCodes codes, char* response) {
  auto out = run(cmd, channel, kHexAnswerCap, codes);
  if (out.rc != 0) return out.rc;
  put_hex(out.answer, response);
  return 0;
}

int raw_form(const char* cmd, const Channel& channel, FailureCodes codes, char* data) {
  auto out = run(cmd, channel, kAscAnswerCap, codes);
  if (out.rc != 0) return out.rc;
  return write_raw(out.answer, data);
}

}  // namespace korvan::excute

namespace {

using korvan::contact::Route;
using korvan::excute::FailureCodes;
using korvan::excute::kOwnCode;

korvan::excute::Channel contact(long handle, std::uint8_t slot_no, Route route) {
  return [=](korvan::ByteView apdu, std::uint8_t* out, std::size_t cap) {
    return korvan::contact::exchange(handle, slot_no, route, apdu, out, cap);
  };
}

}  // namespace

extern "C" KORVAN_API int chartoint22(char c) {
  return korvan::guarded(korvan::kNotHexDigit, [&] { return korvan::hex_digit(c); });
}

extern "C" KORVAN_API int ExcuteICC(long ReaderHandle, char* cmd, char* Response) {
  return korvan::guarded<int>(KORVAN_E_LOCAL, [&] {
    return korvan::excute::hex_form(cmd, contact(ReaderHandle, korvan::contact::kUserSlot, Route::Plain),
                                    {kOwnCode, 1000}, Response);
  });
}

extern "C" KORVAN_API int ExcutePSAM(long ReaderHandle, char* cmd, char* Response) {
  return korvan::guarded<int>(1001, [&] {
    return korvan::excute::hex_form(cmd, contact(ReaderHandle, korvan::contact::kSam1Slot, Route::Plain), {1001, 1001},
                                    Response);
  });
}

extern "C" KORVAN_API int ExcuteICCPSAM(long ReaderHandle, char* cmd, char* Response) {
  return korvan::guarded<int>(1000, [&] {
    return korvan::excute::hex_form(cmd, contact(ReaderHandle, korvan::contact::kSam1Slot, Route::Wide), {1000, 1000},
                                    Response);
  });
}

extern "C" KORVAN_API int ExcuteICCASC(long ReaderHandle, char* cmd, char* OutData) {
  return korvan::guarded<int>(-1002, [&] {
    return korvan::excute::raw_form(cmd, contact(ReaderHandle, korvan::contact::kUserSlot, Route::Plain),
                                    {-1002, -1002}, OutData);
  });
}

extern "C" KORVAN_API int ExcuteICCPSAMASC(long ReaderHandle, char* cmd, char* OutData) {
  return korvan::guarded<int>(1002, [&] {
    return korvan::excute::raw_form(cmd, contact(ReaderHandle, korvan::contact::kSam1Slot, Route::Wide), {1002, 1002},
                                    OutData);
  });
}

extern "C" KORVAN_API int ExcuteICCPIN(long ReaderHandle, char* cmd) {
  return korvan::guarded<int>(1000, [&] {
    return korvan::excute::run_pin(cmd, contact(ReaderHandle, korvan::contact::kUserSlot, Route::Plain));
  });
}
