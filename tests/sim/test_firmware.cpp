// The strict firmware's record: each host mistake a real firmware would
// refuse or that leaves the link out of step is answered as the device
// answers it and recorded with its reason; well-formed exchanges record
// nothing. Frames are written out byte for byte, check bytes by hand.
#include <gtest/gtest.h>
#include <libusb.h>

#include <string>
#include <vector>

#include "script.h"

namespace {

using Strings = std::vector<std::string>;

struct Case {
  const char* name;
  Strings steps;
  Strings violations;  // "device: what", in order
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A contact APDU frame of `apdu_len` bytes (00 84 00 00 then filler) for the
// user slot, its check byte computed here, followed by the one zero byte the
// plain exchange counts into its message. 23 bytes make a 32-byte frame.
Strings plain_exchange_reports(std::size_t apdu_len) {
  const std::uint8_t head[] = {0x00, 0x84, 0x00, 0x00};
  std::vector<std::uint8_t> m = {0x02, 0x08, 0x00, static_cast<std::uint8_t>(apdu_len + 3), 0x00, 0x72, 0x0C, 0x00};
  for (std::size_t i = 0; i < apdu_len; ++i) m.push_back(i < 4 ? head[i] : 0x11);
  std::uint8_t x = 0;
  for (std::size_t i = 1; i < m.size(); ++i) x ^= m[i];
  m.push_back(x);
  m.push_back(0x00);
  Strings out;
  std::vector<std::uint8_t> first(m.begin(), m.begin() + std::min<std::size_t>(32, m.size()));
  if (m.size() > 32) first[0] = 0x82;
  out.push_back("> " + ksim::hex(first));
  if (m.size() > 32) out.push_back("> 02 " + ksim::hex(std::vector<std::uint8_t>(m.begin() + 32, m.end())));
  return out;
}

class Firmware : public ksim::SimTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Firmware, RecordsWhatTheHostDidWrong) {
  const Case& c = GetParam();
  reader().version = "KORVAN-R1 V2.31 2026-09-18 BUILD 0042";  // 37 bytes: a two-report reply
  long h = open_reader();
  ASSERT_GT(h, 0);
  simtest::run_script(h, c.steps);
  ICC_Reader_Close(h);
  EXPECT_EQ(take_violations(), c.violations);
}

INSTANTIATE_TEST_SUITE_P(
    Host, Firmware,
    ::testing::Values(
        Case{"WellFormedExchanges",
             {"> 02 08 00 02 00 B2 10 A8", "< 02 02 00",
              // The serial number is read twice by its protocol.
              "> 02 08 00 01 00 14 1D", "<", "<",
              // A two-report reply read whole.
              "> 02 08 00 01 00 10 46 5F", "<", "<"},
             {}},
        Case{"WrongParameterByte",
             {"> 02 08 00 01 00 10 47 5E", "< 02 02 01"},
             {"422f:4771: version: parameter 47, firmware expects 46"}},
        Case{"WrongFixedLengthField",
             {"> 02 08 00 02 00 10 46 5C", "< 02 02 01"},
             {"422f:4771: version: length field 2, firmware expects 1"}},
        Case{"ParameterCount",
             {"> 02 08 00 02 00 14 00 1E", "< 02 02 01"},
             {"422f:4771: serial: 1 parameter byte, firmware expects 0"}},
        Case{"CheckByte", {"> 02 08 00 01 00 14 1E", "< 02 02 01"}, {"422f:4771: serial: check byte 1E, expected 1D"}},
        Case{"StrayPaddingReport",
             {"> 82 08 00 01 00 14 1D", "> 02", "< 02 02 01"},
             {"422f:4771: serial: 7-byte frame in 2 reports: stray padding after the check byte"}},
        Case{"UnknownCommand", {"> 02 08 00 01 00 EE E7", "< 02 02 02"}, {"422f:4771: unknown command EE"}},
        Case{"ReplyNeverRead",
             {"> 02 08 00 02 00 B2 10 A8", "> 02 08 00 02 00 B2 10 A8", "< 02 02 00"},
             {"422f:4771: new command with 1 of 1 reports of the reply to beep unread"}},
        Case{"ReplyHalfRead",
             {"> 02 08 00 01 00 10 46 5F", "<", "> 02 08 00 02 00 B2 10 A8", "< 02 02 00"},
             {"422f:4771: new command with 1 of 2 reports of the reply to version unread"}},
        Case{"ReplyLeftAtClose",
             {"> 02 08 00 02 00 B2 10 A8"},
             {"422f:4771: reset with 1 of 1 reports of the reply to beep unread"}},
        Case{"ReadPastTheEnd",
             {"> 02 08 00 02 00 B2 10 A8", "< 02 02 00", "< 02 02 00", "< 02 02 00"},
             {"422f:4771: read past the end of the reply to beep (1 report)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Firmware, ReadWithNothingAskedTimesOut) {
  long h = open_reader();
  unsigned char in[32];
  EXPECT_EQ(HidD_GetFeature(h, in, 33), LIBUSB_ERROR_TIMEOUT);
  ICC_Reader_Close(h);
  EXPECT_EQ(take_violations(), Strings{"422f:4771: read with no reply to read"});
}

// The plain contact exchange counts one zero byte after its check byte; when
// the frame fills a report, that byte takes a report of its own, which the
// firmware reads as part of the message. Any other command has no such byte.
TEST_F(Firmware, OnlyTheContactExchangeCarriesAZeroAfterItsCheckByte) {
  long h = open_reader();
  unsigned char atr[40] = {};
  _bpps = false;
  ASSERT_GT(ICC_Reader_pre_PowerOn(h, 0x01, atr), 0);
  _bpps = true;
  Strings steps = plain_exchange_reports(23);
  ASSERT_EQ(steps.size(), 2u);
  steps.push_back("<");
  simtest::run_script(h, steps);
  EXPECT_EQ(reader().requests.back().code, 0x72);
  EXPECT_EQ(reader().requests.back().params.size(), 25u);
  ICC_Reader_Close(h);
  EXPECT_TRUE(take_violations().empty());
}

// What an injected transfer fault leaves behind is marked as its aftermath
// (and excused by the fixture); the same mistake without a fault is not.
TEST_F(Firmware, AFaultsAftermathIsMarked) {
  reader().version = "KORVAN-R1 V2.31 2026-09-18 BUILD 0042";
  long h = open_reader();
  dev().faults.get_results = {LIBUSB_ERROR_IO};
  simtest::run_script(h, {"> 02 08 00 01 00 10 46 5F"});
  unsigned char in[32];
  EXPECT_EQ(HidD_GetFeature(h, in, 33), LIBUSB_ERROR_IO);
  simtest::run_script(h, {"> 02 08 00 02 00 B2 10 A8", "< 02 02 00", "> 02 08 00 01 00 10 46 5F", "<",
                          "> 02 08 00 02 00 B2 10 A8", "< 02 02 00"});
  ICC_Reader_Close(h);
  const auto all = bus().all_violations();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].after_fault) << ksim::to_string(all[0]);
  EXPECT_FALSE(all[1].after_fault) << ksim::to_string(all[1]);
  EXPECT_EQ(take_violations(), (Strings{"422f:4771: new command with 2 of 2 reports of the reply to version unread",
                                        "422f:4771: new command with 1 of 2 reports of the reply to version unread"}));
}

}  // namespace
