// Hex-string APDU commands on the contactless card: the same run as on the
// contact slots, over the contactless exchange.
#include <cstdio>

#include "contact/excute.h"
#include "contactless/picc.h"

namespace {

using korvan::excute::FailureCodes;

// The bounded contactless exchange, straight into the member's working
// buffer: an answer longer than that buffer is a failure.
korvan::excute::Channel contactless(long handle, bool report_61xx) {
  return [handle, report_61xx, first = true](korvan::ByteView apdu, std::uint8_t* out,
                                             std::size_t cap) mutable -> long {
    const int n = korvan::picc_transmit(handle, apdu, out, cap);
    // A trace of the first answer asking for GET RESPONSE.
    if (report_61xx && first && n >= 2 && out[n - 2] == 0x61) {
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
