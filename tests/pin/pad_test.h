// Fixture of the tests that need the PIN pad: the card reader of the PIN
// fixture and the keyboard-mode reader holding the PIN pad, whose
// cardholder each test scripts (by default nobody types).
#pragma once

#include "modules/pinpad.h"
#include "pin_test.h"

namespace pintest {

namespace pp = ksim::pinpad;

class PadTest : public PinTest {
 protected:
  void SetUp() override {
    PinTest::SetUp();
    kbd_ = &bus().add_reader(0x072F, 0x90D5);
    pad().cardholder.clear();
    pad().fallback.reset();
  }
  pp::State& pad() { return pp::state(kbd_->reader); }
  // The cardholder's entries for the coming collections.
  void cardholder(std::initializer_list<pp::Entry> entries) { pad().cardholder.assign(entries); }
  std::uint64_t now() const { return ksim::bus().now_us; }

  // The open and close calls on the bus since the last clear, in order:
  // "open 422f:4771", "close", "open 072f:90d5", ...
  static std::vector<std::string> opens_and_closes() {
    std::vector<std::string> out;
    for (const auto& c : ksim::bus().calls) {
      if (c.rfind("libusb_open_device_with_vid_pid(", 0) == 0)
        out.push_back("open " + c.substr(32, 4) + ":" + c.substr(37, 4));
      else if (c == "libusb_close")
        out.push_back("close");
    }
    return out;
  }

  ksim::Device* kbd_ = nullptr;
};

}  // namespace pintest
