// Fixture of the PIN and HSM tests: the social security card fixture (the
// card in the contact slot or the RF field, the PSAM), the test HSM, and
// the globals the HSM steps hand on, set back to their initial values.
#pragma once

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "ssc/ssc_test.h"
#include "test_hsm.h"

namespace pintest {

using namespace ssctest;

constexpr std::size_t kOut = 512;
// Where a case puts its card.
enum Where { kNowhere = 0, kContact = 1, kField = 2 };

// A row of a table: the card and where it lies, the code and the text the
// call must give.
struct CardCase {
  const char* what;
  int where;
  sc::CardData card;
  long rc;
  std::string text;
};

class PinTest : public SscTest {
 protected:
  void SetUp() override {
    SscTest::SetUp();
    ctrbhs = 1;
    is2 = 0;
    std::memset(cATR, 0, sizeof cATR);
    std::memset(c306, 0, sizeof c306);
    ReaderHandle = -1;
  }

  // Calls a step with an output buffer holding "untouched", so an output
  // the step leaves alone shows.
  template <class Step>
  static std::pair<long, std::string> call(Step step) {
    std::array<char, kOut> out{};
    std::strcpy(out.data(), "untouched");
    const long rc = step(out.data());
    return {rc, std::string(out.data(), strnlen(out.data(), out.size()))};
  }

  // The PIN reload's steps (iType and the card information are not used).
  static std::pair<long, std::string> reload_step1() {
    return call([](char* out) {
      char info[] = "";
      return iReloadPIN_HSM_Step1(1, info, out);
    });
  }
  static std::pair<long, std::string> reload_step2(std::string key) {
    return call([&](char* out) { return iReloadPIN_HSM_Step2(key.data(), out); });
  }
  static std::pair<long, std::string> reload_step3(std::string key) {
    return call([&](char* out) { return iReloadPIN_HSM_Step3(key.data(), out); });
  }

  // A call's outcome against a case's: its code and text, the reader closed
  // again (and the HSM read's handle slot back at -1).
  void expect_outcome(const std::pair<long, std::string>& got, long rc, const std::string& text) const {
    EXPECT_EQ(got.first, rc);
    EXPECT_EQ(got.second, text);
    EXPECT_TRUE(reader_closed());
    EXPECT_EQ(ReaderHandle, -1);
  }

  // Each row: its card placed, `call` made, the outcome checked.
  template <class Call>
  void run_cases(std::span<const CardCase> cases, Call call) {
    for (const CardCase& c : cases) {
      SCOPED_TRACE(c.what);
      place(c.where, c.card);
      expect_outcome(call(), c.rc, c.text);
    }
  }

  // The first of the card's commands that start with `prefix` (hex), or "".
  static std::string command_starting(const sc::SocialSecurityCard& card, const std::string& prefix) {
    for (const auto& c : hex_list(card.commands()))
      if (c.rfind(prefix, 0) == 0) return c;
    return "";
  }
  static int count_starting(const sc::SocialSecurityCard& card, const std::string& prefix) {
    int n = 0;
    for (const auto& c : hex_list(card.commands())) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  // The challenge the card received inside INTERNAL AUTHENTICATE
  // (00 88 00 00 10, challenge, 01 .. 08).
  static std::string internal_challenge(const sc::SocialSecurityCard& card) {
    for (const auto& c : hex_list(card.commands()))
      if (c.rfind("0088000010", 0) == 0 && c.size() == 42 && c.substr(26) == "0102030405060708")
        return c.substr(10, 16);
    return "(no INTERNAL AUTHENTICATE)";
  }

  TestHsm hsm;
};

// The card identity of the sample cards, as the application knows it.
inline CardIdentity identity(const Expected& e) { return {e.areacode, e.resetinfo}; }

}  // namespace pintest
