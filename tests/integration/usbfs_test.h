// Integration tests through the system's libusb-1.0: this test program runs
// under umockdev's preload library and hosts the testbed itself, so the
// library's libusb calls become usbfs ioctls on an emulated device node that
// the virtual reader answers (see sim/umockdev/usbfs.h).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvan.h"
#include "ksim/bus.h"
#include "umockdev/usbfs.h"

namespace integration {

// The testbed of this test program (created in main once the preload is in
// place).
ksim::usbfs::Testbed& testbed();

class Usbfs : public ::testing::Test {
 protected:
  using Calls = std::vector<std::string>;

  // One reader of the first known kind, kernel HID driver bound.
  void SetUp() override {
    plug([](ksim::Bus& b) { b.add_reader(); });
  }
  void TearDown() override {
    if (handle_ > 0) ICC_Reader_Close(handle_);
    std::string list;
    for (const ksim::Violation& v : bus().all_violations())
      if (!v.after_fault) list += "  " + ksim::to_string(v) + "\n";
    EXPECT_TRUE(list.empty()) << "the virtual reader saw:\n" << list << "last transfers:\n" << bus().transcript_tail();
  }

  // Rebuilds the bus with `setup` and plugs its devices into the testbed.
  void plug(const std::function<void(ksim::Bus&)>& setup) {
    ksim::bus().reset();
    ksim::bus().retired_violations.clear();
    setup(ksim::bus());
    std::string error;
    ASSERT_TRUE(testbed().plug(ksim::bus(), &error)) << error;
  }

  ksim::Bus& bus() { return ksim::bus(); }
  ksim::Device& dev() { return *ksim::bus().devices.at(0); }
  ksim::Reader& reader() { return dev().reader; }

  // ICC_Reader_Open("USB1"); the handle is closed after the test unless the
  // test closed it. The logs are cleared afterwards when `clear` is set.
  long open(bool clear = true) {
    char usb[] = "USB1";
    long h = ICC_Reader_Open(usb);
    if (h > 0 && handle_ <= 0) handle_ = h;
    if (clear) bus().clear_logs();
    return h;
  }
  long close() {
    long r = ICC_Reader_Close(handle_);
    if (r == 0) handle_ = 0;
    return r;
  }

  std::vector<std::string> sent_hex() const {
    std::vector<std::string> v;
    for (auto& r : ksim::bus().sent()) v.push_back(ksim::hex(r));
    return v;
  }
  std::vector<std::string> received_hex() const {
    std::vector<std::string> v;
    for (auto& r : ksim::bus().received()) v.push_back(ksim::hex(r));
    return v;
  }

  long handle_ = 0;
};

// "02 08 00 01 00 14 1D" -> the zero-padded 32-byte report, as hex.
std::string report_hex(const std::string& prefix);

}  // namespace integration
