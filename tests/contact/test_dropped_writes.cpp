// A command write the reader never receives. The reader still holds its
// reply to the previous command (a feature report reads back its value until
// the next command arrives), so reading on regardless would take that reply
// for the answer to the lost command. Each case first runs a command whose
// reply would pass for the lost one's, then loses the write: the operation
// must fail without reading anything.
#include <libusb.h>

#include <cstring>
#include <functional>
#include <string>

#include "contact/contact_test.h"

namespace {

using contact_test::ContactTest;

class DroppedWrite : public ContactTest, public ::testing::WithParamInterface<int> {
 protected:
  unsigned char out_[5000];
};

TEST_P(DroppedWrite, IsAFailureNotThePreviousReply) {
  unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  char challenge_text[] = "0084000008";
  struct Case {
    const char* name;
    std::function<long(long, unsigned char*)> before, lost;
    long expected;
  };
  const Case cases[] = {
      // SAM 1 is reset while the reader still holds the user card's ATR.
      {"cold reset", [](long h, unsigned char* o) { return ICC_Reader_pre_PowerOn(h, 0x01, o); },
       [](long h, unsigned char* o) { return ICC_Reader_pre_PowerOn(h, 0x11, o); }, KORVAN_E_TRANSFER},
      {"warm reset", [](long h, unsigned char* o) { return ICC_Reader_hot_PowerOn(h, 0x01, o); },
       [](long h, unsigned char* o) { return ICC_Reader_hot_PowerOn(h, 0x11, o); }, KORVAN_E_TRANSFER},
      // The empty slot 0x14 must not read as "card present".
      {"status", [](long h, unsigned char*) { return ICC_Reader_GetStatus(h, 0x01); },
       [](long h, unsigned char*) { return ICC_Reader_GetStatus(h, 0x14); }, KORVAN_E_TRANSFER},
      {"power off", [](long h, unsigned char*) { return ICC_Reader_PowerOff(h, 0x01); },
       [](long h, unsigned char*) { return ICC_Reader_PowerOff(h, 0x14); }, KORVAN_E_TRANSFER},
      {"wide exchange",
       [&](long h, unsigned char* o) { return ICC_Reader_ApplicationBE(h, 0x01, 5, challenge, o); },
       [&](long h, unsigned char* o) { return ICC_Reader_ApplicationBE(h, 0x01, 5, challenge, o); },
       KORVAN_E_TRANSFER},
      {"hex command on the wide exchange",
       [&](long h, unsigned char* o) { return static_cast<long>(ExcuteICCPSAM(h, challenge_text, reinterpret_cast<char*>(o))); },
       [&](long h, unsigned char* o) { return static_cast<long>(ExcuteICCPSAM(h, challenge_text, reinterpret_cast<char*>(o))); },
       1000},
  };
  _bpps = false;  // the reader keeps the ATR reply as its last report
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long h = open_powered(0x01);
    unsigned char atr[64] = {};
    ASSERT_GE(ICC_Reader_pre_PowerOn(h, 0x11, atr), 0);
    ASSERT_GE(c.before(h, out_), 0);
    bus().clear_logs();
    dev().faults.set_results = {GetParam()};
    std::memset(out_, 0xEE, sizeof out_);
    EXPECT_EQ(c.lost(h, out_), c.expected);
    EXPECT_TRUE(bus().received().empty()) << "a read after the lost write";
    EXPECT_EQ(out_[0], 0xEE) << "nothing written";
    ICC_Reader_Close(h);
  }
}

INSTANTIATE_TEST_SUITE_P(Results, DroppedWrite, ::testing::Values(0, LIBUSB_ERROR_IO, LIBUSB_ERROR_TIMEOUT),
                         [](const auto& info) { return "result" + std::to_string(-info.param); });

}  // namespace
