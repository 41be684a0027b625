// Devices that wait for the cardholder, shown with the test modules of
// waiting_modules.h: a wait ended by an event at a virtual time, a wait
// ended by the stop command, the stop command routed by which module waits,
// frames of a module's own format, a declared N, and modules chosen per
// reader. Time passes only through usleep, which the stand-in turns into
// virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "ksim/module.h"
#include "script.h"
#include "waiting_modules.h"

namespace {

using Strings = std::vector<std::string>;

class Waits : public ksim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    bus().reset();
    dev_ = &bus().add_reader(0x422F, 0x4771, ksim::Profile::parse("modules=+keys,+swipe,+codes"));
    h_ = open_reader();
    ASSERT_GT(h_, 0);
  }
  void TearDown() override {
    ICC_Reader_Close(h_);
    SimTest::TearDown();
  }
  void run(const Strings& steps) { simtest::run_script(h_, steps); }

  long h_ = 0;
};

// Three keys, one every 500 ms: busy in the module's own status until the
// third key at 1.5 s of device time, then the keys.
TEST_F(Waits, EndedByAnEventAtAVirtualTime) {
  const auto t0 = bus().now_us;
  run({"> 02 08 00 02 00 C0 03 C9", "< 02 02 CC", "sleep 1000000", "< 02 02 CC", "sleep 499999", "< 02 02 CC"});
  EXPECT_TRUE(reader().waiting());
  EXPECT_EQ(reader().waiting_module(), "keys");
  run({"sleep 1", "< 02 02 00 03 00 01 02 03"});
  EXPECT_FALSE(reader().waiting());
  EXPECT_EQ(bus().now_us - t0, 1500000u) << "only the script's sleeps passed";
}

// The same code, B3, stops whichever module is waiting, and only that one.
struct StopCase {
  const char* name;
  std::string start;  // the frame that starts the wait
  std::string busy;   // what the host reads while it runs
  int keys_stops, swipe_stops;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class Stop : public Waits, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stop, EndsTheWaitOfTheModuleThatWaits) {
  const StopCase& c = GetParam();
  run({"> " + c.start, "< " + c.busy, "sleep 200000", "< " + c.busy});
  // Stop waiting, flag 2: answered by the waiting module.
  run({"> 02 08 00 02 00 B3 02 BB", "< 02 02 00 00"});
  EXPECT_FALSE(reader().waiting());
  EXPECT_EQ(reader().ext<waiting::KeysState>().stops, c.keys_stops);
  EXPECT_EQ(reader().ext<waiting::SwipeState>().stops, c.swipe_stops);
  // Long after the event the wait would have ended with, nothing is owed.
  run({"sleep 5000000", "> 02 08 00 02 00 B2 10 A8", "< 02 02 00"});
}

INSTANTIATE_TEST_SUITE_P(SharedCode, Stop,
                         ::testing::Values(StopCase{"KeyEntry", "02 08 00 02 00 C0 06 CC", "02 02 CC", 1, 0},
                                           StopCase{"CardSwipe", "02 08 00 01 00 C8 C1", "02 02 16", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Waits, StopWhileNothingWaitsIsNoOnesCommand) {
  run({"> 02 08 00 02 00 B3 02 BB", "< 02 02 02"});
  EXPECT_EQ(take_violations(), Strings{"422f:4771: command B3 while none of its modules (keys, swipe) takes it"});
}

TEST(WaitsStartUp, ASharedCodeWithoutARouteKeepsTheReaderFromStarting) {
  try {
    ksim::Reader r({"device", "keys", "clash"});
    FAIL() << "the reader started";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "virtual reader: command B3 is registered by 'keys' (keys stop) and 'clash' (clash stop) without a "
                 "route: give each a `takes`");
  }
  EXPECT_THROW(ksim::Reader({"device", "no-such-module"}), std::logic_error);
  EXPECT_NO_THROW(ksim::Reader({"keys", "swipe"}));
}

// A frame of the codes module's own format (marker 5C, length, data, XOR of
// all before it) reaches the module; its busy replies are its own too.
TEST_F(Waits, OwnFrameFormatReachesItsModule) {
  run({"> 5C 03 41 42 43 1F", "< 5C 16", "sleep 299999", "< 5C 16", "sleep 1", "< 5C 00 03 4B 56 31"});
  run({"> 5C 03 41 42 43 00", "< 5C 01"});
  EXPECT_EQ(take_violations(), Strings{"422f:4771: code frame: check byte 00, expected 1F"});
}

// C6 goes with N = 3 before its three bytes, as the PIN collection command
// does: the firmware knows the value, and the count is wrong for it.
TEST_F(Waits, DeclaredNIsAValue) {
  run({"> 02 08 00 03 00 C6 0A 0B 0C C0", "< 02 02 00 03 00 0A 0B 0C"});
  run({"> 02 08 00 04 00 C6 0A 0B 0C C7", "< 02 02 01"});
  EXPECT_EQ(take_violations(), Strings{"422f:4771: keys three: length field 4, firmware expects 3"});
}

struct ModulesCase {
  const char* name;
  bool keyboard;
  const char* profile;
  Strings has, lacks;
};

void PrintTo(const ModulesCase& c, std::ostream* os) { *os << c.name; }

class Modules : public ::testing::TestWithParam<ModulesCase> {};

TEST_P(Modules, ChosenPerReader) {
  const ModulesCase& c = GetParam();
  ksim::Bus& b = ksim::bus();
  b.reset();
  ksim::Device& d = c.keyboard ? b.add_reader(0x072F, 0x90D5, ksim::Profile::parse(c.profile))
                               : b.add_reader(0x422F, 0x4771, ksim::Profile::parse(c.profile));
  for (const auto& m : c.has) EXPECT_TRUE(d.reader.has_module(m)) << m;
  for (const auto& m : c.lacks) EXPECT_FALSE(d.reader.has_module(m)) << m;
  b.reset();
  b.retired_violations.clear();
}

const Strings kCardReaderModules = {"device", "contact", "contactless", "idcard"};

INSTANTIATE_TEST_SUITE_P(
    Profiles, Modules,
    ::testing::Values(
        ModulesCase{"CardReaderByDefault", false, "", kCardReaderModules, {"keys", "swipe", "codes"}},
        // The keyboard-mode reader carries none of the card reader's parts.
        ModulesCase{"KeyboardReaderByDefault", true, "", {}, kCardReaderModules},
        ModulesCase{"WithoutAModule", false, "modules=-contactless", {"device", "contact", "idcard"}, {"contactless"}},
        ModulesCase{"WithAModule", false, "modules=+swipe", {"device", "swipe"}, {"keys"}},
        ModulesCase{"ExactList", false, "modules=device,keys", {"device", "keys"}, {"contact", "idcard"}},
        ModulesCase{
            "KeyboardReaderEdited", true, "keyboard.modules=+keys;modules=+swipe", {"keys"}, {"swipe", "device"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader without the contactless module does not know its commands.
TEST_F(Waits, AReaderWithoutAModuleRefusesItsCommands) {
  ICC_Reader_Close(h_);
  bus().reset();
  dev_ = &bus().add_reader(0x422F, 0x4771, ksim::Profile::parse("modules=-contactless"));
  h_ = open_reader();
  EXPECT_EQ(PICC_Reader_Request(h_), 0x02) << "the reader's status for an unknown command";
  EXPECT_EQ(take_violations(), Strings{"422f:4771: unknown command 41"});
}

}  // namespace
