// Test fixture over the virtual reader: a clean bus with one reader of the
// first known kind, its cards as each module places them by default.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <libusb.h>

#include "ksim/bus.h"

namespace ksim {

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bus::get().reset();
    dev_ = &Bus::get().add_reader();
  }
  void TearDown() override {
    // A test that ends with the reader open is fine; leaking contexts is not
    // checked here because several tests deliberately leave a reader open.
    for (const auto& d : Bus::get().devices)
      EXPECT_TRUE(d->reader.violations.empty()) << "firmware saw: " << d->reader.violations.front();
  }

  Bus& bus() { return Bus::get(); }
  Device& dev() { return *dev_; }
  Reader& reader() { return dev_->reader; }

  // Opens the reader through the public API and clears the logs, so a test
  // sees only its own reports.
  long open_reader();

  // The OUT reports since the last clear, as spaced hex text.
  std::vector<std::string> sent_hex() const;
  std::vector<std::string> received_hex() const;

  Device* dev_ = nullptr;
};

// "02 08 00 01 00 14 1D" -> the 32-byte report it starts (zero padded), as hex.
std::string report_hex(const std::string& prefix);

}  // namespace ksim
