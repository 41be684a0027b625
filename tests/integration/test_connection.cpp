// Opening and closing through libusb's Linux backend: the usbfs requests the
// reader's device node receives, and the kernel-driver state they leave.
#include <libusb.h>

#include "usbfs_test.h"

namespace integration {
namespace {

using Calls = std::vector<std::string>;

struct DriverCase {
  const char* name;
  bool kernel_driver;
  Calls open_calls;
  Calls close_calls;
  const char* close_stderr;  // what close prints (libusb's own log aside)
  bool driver_after_close;
};

void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

class OpenClose : public Usbfs, public ::testing::WithParamInterface<DriverCase> {};

TEST_P(OpenClose, RequestSequenceAndDriverState) {
  const DriverCase& c = GetParam();
  if (!c.kernel_driver) dev().no_kernel_driver();
  bus().clear_logs();
  long h = open(false);
  ASSERT_GT(h, 0);
  EXPECT_EQ(reinterpret_cast<long>(devh), h);
  EXPECT_EQ(bus().calls, c.open_calls);
  EXPECT_FALSE(dev().kernel_driver);
  EXPECT_TRUE(dev().claimed);

  bus().clear_logs();
  testing::internal::CaptureStderr();
  EXPECT_EQ(close(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(bus().calls, c.close_calls);
  if (*c.close_stderr) EXPECT_NE(err.find(c.close_stderr), std::string::npos) << err;
  else EXPECT_EQ(err.find("Error "), std::string::npos) << err;
  EXPECT_EQ(dev().kernel_driver, c.driver_after_close);
  EXPECT_FALSE(dev().claimed);
  EXPECT_EQ(dev().resets, 1);
}

INSTANTIATE_TEST_SUITE_P(
    KernelDriver, OpenClose,
    ::testing::Values(
        // libusb asks which driver holds interface 0 (kernel_driver_active),
        // asks again before disconnecting it (detach), then claims it. Close
        // releases, lets the kernel bind its driver again, and resets.
        DriverCase{"Bound", true,
                   {"GET_CAPABILITIES", "GETDRIVER(0)", "GETDRIVER(0)", "DISCONNECT(0)", "CLAIMINTERFACE(0)"},
                   {"RELEASEINTERFACE(0)", "CONNECT(0)", "RESET"},
                   "",
                   true},
        // No driver: nothing to detach. On close the kernel finds no driver to
        // bind (the connect request returns 0), which libusb reports as
        // "not found"; close still succeeds.
        DriverCase{"Absent", false,
                   {"GET_CAPABILITIES", "GETDRIVER(0)", "CLAIMINTERFACE(0)"},
                   {"RELEASEINTERFACE(0)", "CONNECT(0)", "RESET"},
                   "Error attaching kernel driver: Entity not found\n",
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program (here: a second open file) holds interface 0: libusb sees
// the "usbfs" driver, does not detach it, and the claim is refused as busy.
TEST_F(Usbfs, ClaimRefusedWhileTheReaderIsInUse) {
  long first = open();
  ASSERT_GT(first, 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  char usb[] = "USB1";
  EXPECT_EQ(ICC_Reader_Open(usb), LIBUSB_ERROR_BUSY);
  testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("libusb_claim_interface err "), std::string::npos) << out;
  EXPECT_EQ(reinterpret_cast<long>(devh), first) << "the connection in use stays the current one";
  EXPECT_EQ(bus().calls, (Calls{"GET_CAPABILITIES", "GETDRIVER(0)", "CLAIMINTERFACE(0)"}));
  EXPECT_TRUE(dev().claimed) << "the first connection keeps the interface";
  EXPECT_EQ(close(), 0);
  EXPECT_FALSE(dev().claimed);
}

// A kernel driver that will not let go: the disconnect fails (ignored by the
// open), and the claim that follows is refused as busy.
TEST_F(Usbfs, ClaimRefusedWhenTheKernelDriverStays) {
  dev().faults.detach = LIBUSB_ERROR_OTHER;
  bus().clear_logs();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(false), LIBUSB_ERROR_BUSY);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("libusb_claim_interface err "), std::string::npos);
  EXPECT_EQ(bus().calls,
            (Calls{"GET_CAPABILITIES", "GETDRIVER(0)", "GETDRIVER(0)", "DISCONNECT(0)", "CLAIMINTERFACE(0)"}));
  EXPECT_TRUE(dev().kernel_driver);
  EXPECT_FALSE(dev().claimed);
}

// libusb finds readers by the identifiers in their descriptors: with an
// unknown device first on the bus and the third known reader second, open
// reaches the second device node.
TEST_F(Usbfs, OpenFindsAKnownReaderAmongOtherDevices) {
  plug([](ksim::Bus& b) {
    b.add_reader(0x1234, 0x5678);
    b.add_reader(0x40C0, 0xC0D0);
  });
  EXPECT_EQ(testbed().devnodes(), (Calls{"/dev/bus/usb/001/002", "/dev/bus/usb/001/003"}));
  long h = open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(ICC_PosBeep(h, 0x05), 0);
  EXPECT_TRUE(bus().devices[0]->reader.beeps.empty());
  EXPECT_EQ(bus().devices[1]->reader.beeps, (std::vector<std::uint8_t>{0x05}));
  EXPECT_TRUE(bus().devices[1]->claimed);
  EXPECT_EQ(close(), 0);

  plug([](ksim::Bus& b) { b.add_reader(0x1234, 0x5678); });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("libusb_open_device_with_pid_vid err "), std::string::npos);
}

// The application holds a reader opened with ICC_Reader_Open1; an entry
// point that opens and closes its own connection (to the first known reader)
// must leave the application's reader as the one replies are read from: the
// libusb handle it closed is freed memory.
TEST_F(Usbfs, SelfContainedEntryPointLeavesTheApplicationsReaderUsable) {
  plug([](ksim::Bus& b) {
    b.add_reader(0x072B, 0x90D8).reader.version = "READER-B";
    b.add_reader(0x422F, 0x4771);
  });
  char usb[] = "USB1";
  const long b = ICC_Reader_Open1(usb, 0x90D8, 0x072B);
  ASSERT_GT(b, 0);
  handle_ = b;
  char uid[100] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(iReadDevUid(uid), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(uid), bus().devices[1]->reader.serial);
  EXPECT_EQ(reinterpret_cast<long>(devh), b);
  char version[101] = {};
  EXPECT_EQ(ICC_Reader_GetDeviceVersion(b, version), 0);
  EXPECT_STREQ(version, "READER-B");
}

// Any program sees an ordinary USB device: descriptors and strings come from
// the emulated device.
TEST_F(Usbfs, DeviceLooksLikeAnHidReader) {
  long h = open();
  ASSERT_GT(h, 0);
  libusb_device_descriptor dd{};
  ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(devh), &dd), 0);
  EXPECT_EQ(dd.idVendor, 0x422F);
  EXPECT_EQ(dd.idProduct, 0x4771);
  libusb_config_descriptor* cfg = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(devh), &cfg), 0);
  ASSERT_EQ(cfg->bNumInterfaces, 1);
  EXPECT_EQ(cfg->interface[0].altsetting[0].bInterfaceClass, LIBUSB_CLASS_HID);
  libusb_free_config_descriptor(cfg);
  unsigned char serial[64] = {};
  ASSERT_GT(libusb_get_string_descriptor_ascii(devh, dd.iSerialNumber, serial, sizeof serial), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(serial), reader().serial.c_str());
}

}  // namespace
}  // namespace integration
