// Fixture of the social security card tests: a reader with the test's own
// social security card (contact slot, RF field or both) and PSAM, expected
// texts written out by hand, and helpers that read what the cards saw.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cards/picc.h"
#include "cards/ssc.h"
#include "korvan.h"
#include "modules/contact.h"
#include "modules/contactless.h"
#include "testing/testing.h"

namespace ssctest {

using ksim::Bytes;
namespace sc = ksim::ssc;

// The sample cards' items as the library must deliver them.
struct Expected {
  std::string areacode, ssn, cardno, icno, name, resetinfo, ver, date, term, psamno, psamcode, jsno;
  std::string record() const {
    return areacode + "|" + ssn + "|" + cardno + "|" + icno + "|" + name + "|" + resetinfo + "|" + ver + "|" + date +
           "|" + term + "|" + psamno + "|" + psamcode + "|" + jsno + "|";
  }
};

inline Expected generation3() {
  return {"440300",
          "440305199001011234",
          "A12345678",
          "440300D15600000512345678ABCDEF01",
          "张三丰",
          "860F535343333041123456789A",
          "3.00",
          "20190601",
          "20290601",
          "000000001234",
          "KV2026120100042",
          "JS440300001"};
}
inline Expected generation2() {
  return {"350200",
          "350203198512120027",
          "B87654321",
          "350200D1560000050000112233445566",
          "李余",
          "860F535343323041876543210F",
          "2.00",
          "20120315",
          "FFFFFFFF",
          "",
          "KV2026120100042",
          "JS350200002"};
}

class SscTest : public ksim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ksim::rf_field(reader()).clear();
    ksim::contact::remove(reader(), ksim::contact::kUser);
    put_psam(sc::PsamData{});
  }

  std::shared_ptr<sc::SocialSecurityCard> in_contact(sc::CardData d) {
    auto c = std::make_shared<sc::SocialSecurityCard>(std::move(d));
    ksim::contact::insert(reader(), ksim::contact::kUser, c);
    return c;
  }
  std::shared_ptr<sc::SocialSecurityCard> in_field(sc::CardData d) {
    auto c = std::make_shared<sc::SocialSecurityCard>(std::move(d));
    ksim::rf_field(reader()).place(ksim::Picc::type_a(sc::contactless(c), {0x08, 0x53, 0x53, 0x43}));
    return c;
  }
  std::shared_ptr<sc::Psam> put_psam(sc::PsamData d) {
    psam = std::make_shared<sc::Psam>(std::move(d));
    ksim::contact::insert(reader(), ksim::contact::kSam1, psam);
    return psam;
  }
  void no_psam() {
    ksim::contact::remove(reader(), ksim::contact::kSam1);
    psam.reset();
  }
  // Empties the contact slot and the RF field, then places the card: 1 in
  // the contact slot, 2 in the field, 0 nowhere.
  std::shared_ptr<sc::SocialSecurityCard> place(int where, sc::CardData d) {
    ksim::contact::remove(reader(), ksim::contact::kUser);
    ksim::rf_field(reader()).clear();
    if (where == 1) return in_contact(std::move(d));
    if (where == 2) return in_field(std::move(d));
    return nullptr;
  }
  // The PSAM of a case: the sample one changed by `change`, or none.
  void place_psam(const std::function<void(sc::PsamData&)>& change, bool present) {
    sc::PsamData p;
    if (change) change(p);
    if (present)
      put_psam(p);
    else
      no_psam();
  }

  // The APDUs a card received, as upper-case hex.
  static std::vector<std::string> hex_list(const std::vector<Bytes>& v) {
    std::vector<std::string> out;
    for (const auto& b : v) out.push_back(ksim::hex(b, ""));
    return out;
  }
  bool reader_closed() const { return ksim::bus().live_contexts == 0 && ksim::bus().live_handles == 0; }

  std::shared_ptr<sc::Psam> psam;
};

// Card changes for tables of cases.
using Change = std::function<void(sc::CardData&)>;
inline sc::CardData card(int generation, const Change& change = nullptr) {
  sc::CardData d = sc::sample(generation);
  if (change) change(d);
  return d;
}
// The card gives no answer to the command (after `after` such commands).
inline Change mute(Bytes prefix, int after = 0) {
  return [=](sc::CardData& d) { d.faults.push_back({prefix, 0, after}); };
}
// The card answers the command with a status word.
inline Change refuse(Bytes prefix, std::uint16_t status = 0x6A82, int after = 0) {
  return [=](sc::CardData& d) { d.faults.push_back({prefix, status, after}); };
}

// Commands by their first bytes.
inline const Bytes kSelectSocial{0x00, 0xA4, 0x04, 0x00, 0x0F};
inline const Bytes kSelectEf05{0x00, 0xA4, 0x02, 0x00, 0x02, 0xEF, 0x05};
inline const Bytes kSelectEf06{0x00, 0xA4, 0x02, 0x00, 0x02, 0xEF, 0x06};
inline const Bytes kReadName{0x00, 0xB2, 0x02, 0x04};
inline const Bytes kRecord01{0x00, 0xB2, 0x01, 0x04};
inline const Bytes kExternalAuth{0x00, 0x82};
inline const Bytes kGetChallenge{0x00, 0x84};
inline const Bytes kDiversify{0xBF, 0xDE};

// Removes the blanks of a hex text written in groups.
inline std::string nospace(std::string s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

}  // namespace ssctest
