// Test fixture over the virtual reader: a clean bus with one reader of the
// first known kind, its cards as each module places them by default.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <libusb.h>

#include "ksim/bus.h"

namespace ksim {

// The check the fixture makes when a test ends (for fixtures of their own):
// no device on the bus, nor any the test took off it, saw a violation.
void expect_no_violations();

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bus::get().reset();
    Bus::get().retired_violations.clear();
    dev_ = &Bus::get().add_reader();
  }
  // Fails the test when any device saw a violation, listing every one of
  // them and the transcript's last transfers; a test that failed otherwise
  // gets the transcript tail too. A test that ends with the reader open is
  // fine; leaking contexts is not checked here because several tests
  // deliberately leave a reader open.
  void TearDown() override { expect_no_violations(); }

  Bus& bus() { return Bus::get(); }
  Device& dev() { return *dev_; }
  Reader& reader() { return dev_->reader; }

  // Opens the reader through the public API and clears the logs, so a test
  // sees only its own reports.
  long open_reader();

  // Takes every violation recorded so far off the record, as "device: what"
  // texts, for a test that provokes them on purpose and asserts them.
  std::vector<std::string> take_violations();

  // The OUT reports since the last clear, as spaced hex text.
  std::vector<std::string> sent_hex() const;
  std::vector<std::string> received_hex() const;

  Device* dev_ = nullptr;
};

// "02 08 00 01 00 14 1D" -> the 32-byte report it starts (zero padded), as hex.
std::string report_hex(const std::string& prefix);

}  // namespace ksim
