// A host script for the virtual reader, written as the transfers go on the
// wire: "> 02 08 00 01 00 14 1D" sends a report (zero padded), "< 02 02 00"
// reads one and expects exactly those bytes and zeros after them, "<" reads
// one and takes whatever comes, "sleep 500000" passes that many
// microseconds of virtual time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "korvan.h"
#include "testing/testing.h"

namespace simtest {

inline void run_script(long h, const std::vector<std::string>& steps) {
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    if (step.rfind("sleep ", 0) == 0) {
      ::usleep(static_cast<useconds_t>(std::stoul(step.substr(6))));
    } else if (step[0] == '>') {
      ksim::Report r{};
      const ksim::Bytes b = ksim::unhex(step.substr(1));
      std::copy(b.begin(), b.end(), r.begin());
      ASSERT_EQ(HidD_SetFeature(h, r.data(), 33), 32);
    } else {
      unsigned char in[32] = {};
      ASSERT_EQ(HidD_GetFeature(h, in, 33), 32);
      const std::string want = step.size() > 1 ? ksim::report_hex(step.substr(1)) : "";
      if (!want.empty()) {
        EXPECT_EQ(ksim::hex(in, 32), want);
      }
    }
  }
}

}  // namespace simtest
