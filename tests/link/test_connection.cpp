// Opening and closing: the exact libusb call sequence and the result codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "link/link.h"

#include "korvan.h"
#include "testing/testing.h"

namespace {

using Calls = std::vector<std::string>;

// Fixture whose SetUp empties the bus and the retired-violation list, so each test sees only the
// libusb calls and readers it sets up itself.
class Connection : public ksim::SimTest {
 protected:
  void SetUp() override {
    bus().reset();  // each test puts its own readers on the bus
    bus().retired_violations.clear();
  }
  long open() {
    char dev[] = "USB1";
    return ICC_Reader_Open(dev);
  }
};

// The libusb call log of a successful open when the first known reader is present. Device-list
// freeing uses the unref flag 1, and all interface calls are on interface 0. Index 6 is the
// detach, which tests remove when no kernel driver is bound.
const Calls kOpenFirst = {
    "libusb_init",
    "libusb_set_debug(3)",
    "libusb_get_device_list",
    "libusb_open_device_with_vid_pid(422f,4771)",
    "libusb_free_device_list(1)",
    "libusb_kernel_driver_active(0)",
    "libusb_detach_kernel_driver(0)",
    "libusb_claim_interface(0)",
};

// The returned handle is the devh pointer value itself. Close undoes the open in reverse order,
// and all live contexts, handles and device lists drop back to zero.
TEST_F(Connection, OpenAndCloseSequence) {
  bus().add_reader();
  long h = open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(reinterpret_cast<long>(devh), h);
  EXPECT_EQ(bus().calls, kOpenFirst);
  bus().clear_logs();
  EXPECT_EQ(ICC_Reader_Close(h), 0);
  EXPECT_EQ(bus().calls, (Calls{"libusb_release_interface(0)", "libusb_attach_kernel_driver(0)",
                                "libusb_reset_device", "libusb_close", "libusb_exit"}));
  EXPECT_TRUE(bus().devices[0]->kernel_driver) << "the interface goes back to the kernel driver";
  EXPECT_EQ(bus().live_contexts, 0);
  EXPECT_EQ(bus().live_handles, 0);
  EXPECT_EQ(bus().live_device_lists, 0);
}

// Open tries the known readers in a fixed order and stops at the first that opens. Indexes 3 to 5
// follow the three fixed calls init, set_debug and get_device_list.
TEST_F(Connection, OnlyTheThirdKnownReaderAttached) {
  bus().add_reader(0x40C0, 0xC0D0);
  long h = open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(bus().calls[3], "libusb_open_device_with_vid_pid(422f,4771)");
  EXPECT_EQ(bus().calls[4], "libusb_open_device_with_vid_pid(072b,90d8)");
  EXPECT_EQ(bus().calls[5], "libusb_open_device_with_vid_pid(40c0,c0d0)");
  ICC_Reader_Close(h);
}

// With only an unknown reader attached, the open prints its message (the spelling pid_vid is as
// the code prints it), still ends with libusb_exit, and leaves no context or list alive.
TEST_F(Connection, NoReaderGivesMinusOneAndReleasesEverything) {
  bus().add_reader(0x1234, 0x5678);
  testing::internal::CaptureStdout();
  EXPECT_EQ(open(), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("libusb_open_device_with_pid_vid err "), std::string::npos);
  EXPECT_EQ(bus().calls.back(), "libusb_exit");
  EXPECT_EQ(bus().live_contexts, 0);
  EXPECT_EQ(bus().live_device_lists, 0);
}

// Open1 takes the product id first. Swapping the two ids matches no reader and gives -1.
TEST_F(Connection, Open1TakesProductIdFirst) {
  bus().add_reader();
  char dev[] = "";
  long h = ICC_Reader_Open1(dev, 0x4771, 0x422F);
  ASSERT_GT(h, 0);
  ICC_Reader_Close(h);
  EXPECT_EQ(ICC_Reader_Open1(dev, 0x422F, 0x4771), -1);
}

// KeyboardOpen ignores the standard reader. After the second attempt the log ends with open,
// free_device_list, kernel_driver_active, detach and claim, so the matching open is the fifth
// entry from the end. Earlier entries from the failed attempt stay in the log, which is why it is
// indexed from the end.
TEST_F(Connection, KeyboardOpenFindsOnlyTheKeyboardReader) {
  bus().add_reader();
  char dev[] = "USB1";
  EXPECT_EQ(ICC_Reader_KeyboardOpen(dev), -1);
  bus().add_reader(0x072F, 0x90D5);
  long h = ICC_Reader_KeyboardOpen(dev);
  ASSERT_GT(h, 0);
  EXPECT_EQ(bus().calls[bus().calls.size() - 5], "libusb_open_device_with_vid_pid(072f,90d5)");
  ICC_Reader_Close(h);
}

// Without a bound kernel driver, open skips only the detach. Close still attaches, so its stderr
// output is captured and discarded.
TEST_F(Connection, NoKernelDriverSkipsDetachAndCloseStillSucceeds) {
  auto& d = bus().add_reader();
  d.kernel_driver = false;
  long h = open();
  ASSERT_GT(h, 0);
  Calls expected = kOpenFirst;
  expected.erase(expected.begin() + 6);  // no detach
  EXPECT_EQ(bus().calls, expected);
  // Close hands back to the kernel driver even if none had been bound.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ICC_Reader_Close(h), 0);
  testing::internal::GetCapturedStderr();
  // A reader whose attach is refused: message on stderr, result still 0.
  h = open();
  // The fault is armed after the second open, so only Close sees the refused attach.
  d.faults.attach = LIBUSB_ERROR_NOT_FOUND;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ICC_Reader_Close(h), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error attaching kernel driver: Entity not found\n");
}

// A refused claim returns libusb's code unchanged and leaves devh as it was. It closes the handle
// and ends the context, and there is no release because nothing was claimed.
TEST_F(Connection, ClaimFailureReturnsItsCodeAndCleansUp) {
  auto& d = bus().add_reader();
  d.faults.claim = LIBUSB_ERROR_BUSY;
  libusb_device_handle* const devh_before = devh;
  testing::internal::CaptureStdout();
  EXPECT_EQ(open(), LIBUSB_ERROR_BUSY);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("libusb_claim_interface err "), std::string::npos);
  EXPECT_EQ(devh, devh_before) << "the handle that could not be claimed is not the current one";
  Calls tail(bus().calls.end() - 3, bus().calls.end());
  EXPECT_EQ(tail, (Calls{"libusb_claim_interface(0)", "libusb_close", "libusb_exit"}));
  EXPECT_EQ(bus().live_contexts, 0);
  EXPECT_EQ(bus().live_handles, 0);
}

// A failed libusb_init returns its code directly. A failed device list is only reported, and the
// open goes on without freeing a list, since none was obtained.
TEST_F(Connection, InitAndDeviceListFailures) {
  bus().add_reader();
  bus().init_result = LIBUSB_ERROR_NO_MEM;
  EXPECT_EQ(open(), LIBUSB_ERROR_NO_MEM);
  bus().init_result = 0;
  bus().device_list_result = LIBUSB_ERROR_IO;
  testing::internal::CaptureStdout();
  long h = open();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("libusb_get_device_list "), std::string::npos);
  ASSERT_GT(h, 0) << "a failed device list does not stop the open";
  EXPECT_EQ(std::count(bus().calls.begin(), bus().calls.end(), "libusb_free_device_list(1)"), 0);
  ICC_Reader_Close(h);
}

TEST_F(Connection, CloseFailures) {
  auto& d = bus().add_reader();
  // Handles 0 and -1 are refused before any libusb call is made.
  EXPECT_EQ(ICC_Reader_Close(0), -1);
  EXPECT_EQ(ICC_Reader_Close(-1), -1);
  EXPECT_TRUE(bus().calls.empty());
  long h = open();
  d.faults.release = LIBUSB_ERROR_NO_DEVICE;
  testing::internal::CaptureStderr();
  // A failed release returns its code and leaves the connection open, so the later Close can still
  // finish it. A failed reset is only reported, and Close then returns 0 with the handle gone.
  EXPECT_EQ(ICC_Reader_Close(h), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error releasing interface: No such device (it may have been disconnected)\n");
  EXPECT_EQ(bus().live_handles, 1) << "the connection stays open";
  d.faults.release = 0;
  d.faults.reset = LIBUSB_ERROR_IO;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ICC_Reader_Close(h), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error resetting device: Input/Output Error\n");
  EXPECT_EQ(bus().live_handles, 0);
}

}  // namespace

namespace {

// The packaged udev rules name exactly the readers of the family: the three
// known readers and the keyboard-mode reader.
TEST(Packaging, UdevRulesNameTheReaders) {
  // KORVAN_SOURCE_DIR gives the source tree, so the test reads the rules file shipped with the
  // sources.
  std::ifstream f(std::string(KORVAN_SOURCE_DIR) + "/packaging/60-korvan.rules");
  ASSERT_TRUE(f) << "packaging/60-korvan.rules";
  std::set<std::pair<unsigned, unsigned>> rules;
  std::string line;
  while (std::getline(f, line)) {
    unsigned v = 0, p = 0;
    // A line counts only when it matches this exact pattern and both hex ids parse (sscanf returns
    // 2). Other lines are ignored.
    if (std::sscanf(line.c_str(), "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"%x\", ATTR{idProduct}==\"%x\"", &v, &p) == 2)
      rules.insert({v, p});
  }
  const std::set<std::pair<unsigned, unsigned>> readers = {
      {0x422F, 0x4771}, {0x072B, 0x90D8}, {0x40C0, 0xC0D0}, {0x072F, 0x90D5}};
  // Set equality fails on a missing reader or an extra rule, while a duplicated rule collapses
  // into one entry.
  EXPECT_EQ(rules, readers);
}

}  // namespace
