// The current device (devh, ctx) across several connections: replies are
// read through devh, so it must always name a connection that is still open.
// Closing one connection, a failed open, a self-contained entry point that
// opens and closes its own connection, and the beep each leave it on a live
// connection; a handle the library did not hand out never reaches libusb.
#include <gtest/gtest.h>
#include <libusb.h>

#include <cstring>
#include <string>

#include "korvan.h"
#include "link/link.h"
#include "testing/testing.h"

namespace {

class CurrentDevice : public ksim::SimTest {
 protected:
  // Reader A is the first known reader (what ICC_Reader_Open("USB1") and the
  // self-contained entry points open); reader B the second one.
  void SetUp() override {
    bus().reset();
    a_ = &bus().add_reader(0x422F, 0x4771);
    a_->reader.version = "READER-A";
    b_ = &bus().add_reader(0x072B, 0x90D8);
    b_->reader.version = "READER-B";
  }
  void TearDown() override {
    for (long h : {b_handle_, a_handle_})
      if (h > 0) ICC_Reader_Close(h);
    ksim::SimTest::TearDown();
  }

  long open_a() {
    char dev[] = "USB1";
    a_handle_ = ICC_Reader_Open(dev);
    return a_handle_;
  }
  long open_b() {
    char dev[] = "USB1";
    b_handle_ = ICC_Reader_Open1(dev, 0x90D8, 0x072B);
    return b_handle_;
  }
  // A handle of reader A that has been closed again.
  long open_and_close_a() {
    const long h = open_a();
    EXPECT_GT(h, 0);
    EXPECT_EQ(ICC_Reader_Close(h), 0);
    a_handle_ = 0;
    return h;
  }
  static std::string version(long h) {
    char buf[101] = {};
    const long rc = ICC_Reader_GetDeviceVersion(h, buf);
    return rc == 0 ? std::string(buf) : "result " + std::to_string(rc);
  }
  static long current() { return reinterpret_cast<long>(devh); }

  ksim::Device* a_ = nullptr;
  ksim::Device* b_ = nullptr;
  long a_handle_ = 0;
  long b_handle_ = 0;
};

// The application holds reader B; an entry point opens its own connection
// to reader A and closes it again. The next reply of B must not be read
// through the connection that was just closed.
TEST_F(CurrentDevice, SelfContainedEntryPointLeavesTheApplicationsReaderCurrent) {
  ASSERT_GT(open_b(), 0);
  char uid[100] = {};
  ASSERT_EQ(iReadDevUid(uid), 0);
  EXPECT_EQ(std::string(uid), a_->reader.serial);
  EXPECT_EQ(current(), b_handle_);
  EXPECT_EQ(version(b_handle_), "READER-B");
  EXPECT_EQ(bus().live_contexts, 1);
}

TEST_F(CurrentDevice, ClosingMovesDevhAndCtxToTheLatestOpenConnection) {
  ASSERT_GT(open_a(), 0);
  libusb_context* const ctx_first = ctx;
  ASSERT_GT(open_b(), 0);
  libusb_context* const ctx_b = ctx;
  ASSERT_NE(ctx_first, ctx_b) << "each connection has its own context";
  EXPECT_EQ(current(), b_handle_);

  // Closing the older connection leaves the current one alone.
  EXPECT_EQ(ICC_Reader_Close(a_handle_), 0);
  EXPECT_EQ(current(), b_handle_);
  EXPECT_EQ(ctx, ctx_b);
  EXPECT_EQ(version(b_handle_), "READER-B");

  // Closing the current one moves devh and ctx back to the connection
  // opened before it.
  ASSERT_GT(open_a(), 0);
  EXPECT_EQ(current(), a_handle_);
  EXPECT_EQ(ICC_Reader_Close(a_handle_), 0);
  a_handle_ = 0;
  EXPECT_EQ(current(), b_handle_);
  EXPECT_EQ(ctx, ctx_b);
  EXPECT_EQ(version(b_handle_), "READER-B");

  ASSERT_GT(open_a(), 0);
  libusb_context* const ctx_a = ctx;
  EXPECT_EQ(ICC_Reader_Close(b_handle_), 0);
  const long closed_b = b_handle_;
  b_handle_ = 0;
  EXPECT_EQ(current(), a_handle_);
  EXPECT_EQ(ctx, ctx_a);
  EXPECT_EQ(version(a_handle_), "READER-A");

  // The last one: nothing the library closed stays current.
  EXPECT_EQ(ICC_Reader_Close(a_handle_), 0);
  EXPECT_NE(current(), a_handle_);
  EXPECT_NE(current(), closed_b);
  EXPECT_EQ(bus().live_contexts, 0);
  a_handle_ = 0;
}

TEST_F(CurrentDevice, FailedOpensLeaveTheCurrentConnection) {
  ASSERT_GT(open_b(), 0);
  libusb_context* const ctx_b = ctx;
  struct Case {
    const char* what;
    void (*arm)(ksim::Bus&, ksim::Device& a);
    long result;
  };
  const Case cases[] = {
      {"no such reader", [](ksim::Bus&, ksim::Device&) {}, -1},
      {"libusb_init fails", [](ksim::Bus& bus, ksim::Device&) { bus.init_result = LIBUSB_ERROR_NO_MEM; },
       LIBUSB_ERROR_NO_MEM},
      {"claim refused", [](ksim::Bus&, ksim::Device& a) { a.faults.claim = LIBUSB_ERROR_BUSY; }, LIBUSB_ERROR_BUSY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arm(bus(), *a_);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    char dev[] = "USB1";
    const long rc = c.result == -1 ? ICC_Reader_Open1(dev, 0x5678, 0x1234) : ICC_Reader_Open(dev);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(current(), b_handle_);
    EXPECT_EQ(ctx, ctx_b);
    EXPECT_EQ(version(b_handle_), "READER-B");
    EXPECT_EQ(bus().live_contexts, 1) << "the failed open ended its own context only";
    EXPECT_EQ(bus().live_handles, 1);
    bus().init_result = 0;
    a_->faults.claim = 0;
  }
}

TEST_F(CurrentDevice, BeepMakesItsReaderCurrent) {
  ASSERT_GT(open_a(), 0);
  ASSERT_GT(open_b(), 0);
  // Every reply is read through devh: A's version is read from B.
  EXPECT_NE(version(a_handle_), "READER-A");
  EXPECT_EQ(ICC_PosBeep(a_handle_, 0x10), 0);
  // What reading through the wrong reader leaves behind: B was read with
  // nothing to read, and A's version reply lay unread until the beep.
  EXPECT_EQ(take_violations(), (std::vector<std::string>{
                                   "072b:90d8: read with no reply to read",
                                   "422f:4771: new command with 1 of 1 reports of the reply to version unread"}));
  EXPECT_EQ(current(), a_handle_);
  EXPECT_EQ(a_->reader.beeps, std::vector<std::uint8_t>{0x10});
  EXPECT_EQ(version(a_handle_), "READER-A");
}

// The beep makes only a live connection current: with a closed handle it
// is refused and devh stays on the open reader. (Every export's refusal of
// such a handle is in the bad-handle table.)
TEST_F(CurrentDevice, BeepWithAClosedHandleLeavesDevhAlone) {
  const long closed = open_and_close_a();
  ASSERT_GT(open_b(), 0);
  bus().clear_logs();
  EXPECT_EQ(ICC_PosBeep(closed, 0x10), KORVAN_E_HANDLE);
  EXPECT_EQ(current(), b_handle_);
  EXPECT_TRUE(bus().transcript.empty());
  EXPECT_EQ(version(b_handle_), "READER-B");
}

// An application that overwrites devh with something that is not an open
// connection gets no reply instead of a transfer on it.
TEST_F(CurrentDevice, RepliesAreNotReadThroughAnOverwrittenDevh) {
  const long a = open_and_close_a();
  devh = reinterpret_cast<libusb_device_handle*>(a);
  bus().clear_logs();
  unsigned char in[32];
  std::memset(in, 0xEE, sizeof in);
  EXPECT_EQ(HidD_GetFeature(a, in, 33), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(in[0], 0x00);
  EXPECT_TRUE(bus().transcript.empty());
  devh = nullptr;
}

}  // namespace
