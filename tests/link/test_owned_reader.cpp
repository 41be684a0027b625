// A reader opened by a self-contained entry point is closed on every path,
// even when handing the interface back fails (the reader pulled out during
// the operation): nobody else holds the handle to try again, so the
// connection and its libusb context are ended anyway.
#include <gtest/gtest.h>
#include <libusb.h>

#include <string>
#include <vector>

#include "korvan.h"
#include "link/link.h"
#include "testing/testing.h"

namespace {

class OwnedReaderClose : public ksim::SimTest {};

TEST_F(OwnedReaderClose, EndsTheConnectionWhenReleaseFails) {
  dev().faults.release = LIBUSB_ERROR_NO_DEVICE;
  testing::internal::CaptureStderr();
  {
    korvan::OwnedReader reader;
    ASSERT_TRUE(reader.ok());
    bus().clear_logs();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error releasing interface: No such device (it may have been disconnected)\n");
  EXPECT_EQ(bus().calls, (std::vector<std::string>{"libusb_release_interface(0)", "libusb_close", "libusb_exit"}));
  EXPECT_EQ(bus().live_handles, 0);
  EXPECT_EQ(bus().live_contexts, 0);

  // Through an entry point: the serial number is read, nothing stays open.
  char uid[100] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(iReadDevUid(uid), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(bus().live_handles, 0);
  EXPECT_EQ(bus().live_contexts, 0);
}

TEST_F(OwnedReaderClose, ACloseThatWorksIsTheUsualOne) {
  {
    korvan::OwnedReader reader;
    ASSERT_TRUE(reader.ok());
    bus().clear_logs();
  }
  EXPECT_EQ(bus().calls, (std::vector<std::string>{"libusb_release_interface(0)", "libusb_attach_kernel_driver(0)",
                                                   "libusb_reset_device", "libusb_close", "libusb_exit"}));
  EXPECT_EQ(bus().live_contexts, 0);
}

}  // namespace
