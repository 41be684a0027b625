// A host security module for the tests: it holds the issuer's master key
// (the virtual cards' key helper) and answers the request texts of the
// HSM-assisted read and PIN reload as the card expects, so the steps run
// end to end. It reads the texts with its own field splitter and checks
// their fixed fields; a request it cannot read gets no answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cards/ssc_keys.h"

namespace pintest {

// The card the application is working with: the HSM's keys are diversified
// by its area code and by the last 8 bytes of its reset information.
struct CardIdentity {
  std::string areacode;   // 6 characters
  std::string resetinfo;  // 26 hex digits
};

class TestHsm {
 public:
  explicit TestHsm(ksim::ssc::Key master = ksim::ssc::issuer_master()) : master_(master) {}

  // The read's Step 1 text (ten fields) -> the answer record for Step 2:
  // "0|" and the 32 hex digits of the EXTERNAL AUTHENTICATE data, "|".
  // The card's identity is taken from the text itself.
  std::optional<std::string> answer_read(const std::string& step1) const;
  // The reload's Step 1 text -> the 32 hex digits of its EXTERNAL
  // AUTHENTICATE data (key usage 06).
  std::optional<std::string> answer_reload_auth(const std::string& step1, const CardIdentity& card) const;
  // The reload's Step 2 text -> the whole PIN-reload command in hex digits.
  std::optional<std::string> answer_reload(const std::string& step2, const CardIdentity& card) const;

 private:
  ksim::ssc::Key master_;
};

// The "|"-separated fields of a text (a text that does not end in "|" has
// an unterminated last field, which is dropped).
std::vector<std::string> split_fields(const std::string& text);

}  // namespace pintest
