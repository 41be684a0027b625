// Hex-string APDU commands on the contactless card: the same run as on the
// contact slots, over the contactless exchange.
#include <algorithm>
#include <cstdio>

#include "contact/contact.h"
#include "contact/excute.h"

namespace {

using korvan::excute::FailureCodes;

// The contactless exchange writes as much as the reply announces (up to
// 65,535 bytes), so it gets a buffer of that size; only an answer that fits
// the member's own working buffer is taken.
korvan::excute::Channel contactless(long handle, bool report_61xx) {
  return
      [handle, report_61xx, first = true](korvan::ByteView apdu, std::uint8_t* out, std::size_t cap) mutable -> long {
        korvan::Bytes cmd(apdu.begin(), apdu.end());
        korvan::Bytes answer(0xFFFF);
        const int n = PICC_Reader_Application(handle, static_cast<long>(cmd.size()), cmd.data(), answer.data());
        if (n < 0) return n;
        if (static_cast<std::size_t>(n) > cap) return KORVAN_E_REPLY_TOO_LONG;
        std::copy_n(answer.begin(), n, out);
        // A trace of the first answer asking for GET RESPONSE.
        if (report_61xx && first && n >= 2 && answer[static_cast<std::size_t>(n) - 2] == 0x61) {
          std::printf("start2");
          std::fflush(stdout);
        }
        first = false;
        return n;
      };
}

}  // namespace

extern "C" KORVAN_API int PICCExcuteICC(long ReaderHandle, char* cmd, char* Response) {
  return korvan::guarded<int>(1000, [&] {
    return korvan::excute::hex_form(cmd, contactless(ReaderHandle, true), FailureCodes{1000, 1000}, Response);
  });
}

extern "C" KORVAN_API int PICCExcuteICCASC(long ReaderHandle, char* cmd, char* OutData) {
  return korvan::guarded<int>(1002, [&] {
    return korvan::excute::raw_form(cmd, contactless(ReaderHandle, false), FailureCodes{1002, 1002}, OutData);
  });
}

extern "C" KORVAN_API int PICCExcutePIN(long ReaderHandle, char* cmd) {
  return korvan::guarded<int>(1000,
                                      [&] { return korvan::excute::run_pin(cmd, contactless(ReaderHandle, false)); });
}
