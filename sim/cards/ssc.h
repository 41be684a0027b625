// The social security card (generations 2 and 3, contact and contactless)
// and the PSAM that authenticates the terminal to it, as ISO 7816-4 cards.
//
// Card: MF 3F00
//   DF "sx1.sh." + GB2312 社会保障 (73 78 31 2E 73 68 2E C9 E7 BB E1 B1 A3 D5 CF)
//     EF05  records by number, each tag (= its number), length, value:
//           01 card identification code (16; the first 3 bytes are the area
//           code), 02 card type, 03 version ("3.00" / "2.00"), 04 issuer,
//           05 issue date (4), 06 validity (4), 07 card number (9 ASCII)
//     EF06  records: 1 tag 08 social security number (18 ASCII), 2 tag 09
//           name (30 GB2312 bytes, zero padded; a longer name, as a hostile
//           card may hold, is stored whole), 3 tag 0B nation, 4 tag 0A
//           sex (1 byte: 01 male, 02 female)
//     EF0D  record tag EA (11 ASCII)
//   DF A0 00 00 00 03 86 98 07 01 (the alternative application)
//     EF SFI 16  96 bytes: name (GB2312) at 2, number at 22, sex ("1"/"2") at
//                55, card number at 56
//     EF SFI 15  30 bytes: issue date at 20, validity at 24
// Commands besides the generic ones: INTERNAL AUTHENTICATE (00 88), EXTERNAL
// AUTHENTICATE (00 82, key usage in P2; a generation-3 card gives EF06's
// records only after it), VERIFY (00 20 00 00 03, the PIN as 3 BCD bytes)
// and CHANGE PIN (80 5E 01 00 07, old PIN, FF, new PIN), with a tries counter
// (63Cx wrong PIN, 6983 blocked), and PIN RELOAD (84 24 00 01, the new PIN
// secured by the issuer's key, see cards/ssc_keys.h) after the terminal's
// authentication with key usage 06 and a fresh challenge.
// Over the contact interface the card answers as a T=0 card (61xx, 6Cxx);
// over the contactless one the same card answers directly.
//
// PSAM: MF 3F00
//   DF "sx3.sh." + 社会保障 with EF 0016 (the PSAM number, 6 bytes) and EF 0015 (15 bytes)
//   DF D1 56 00 00 05 90, where BF DE diversifies a card key and 80 FA
//   encrypts 16 bytes with it (see cards/ssc_keys.h). A T=0 card.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cards/iso7816.h"
#include "cards/ssc_keys.h"

namespace ksim::ssc {

// An answer a test chooses for a command, matched by its first bytes: a
// status word, or no answer at all (status 0). The first `after` matching
// commands are answered as usual.
struct Fault {
  Bytes prefix;
  std::uint16_t status = 0;
  int after = 0;
};

// The faults of one card, with the count of matching commands seen.
class FaultList {
 public:
  explicit FaultList(std::vector<Fault> f) : faults_(std::move(f)), seen_(faults_.size(), 0) {}
  // The chosen answer for this command, if any; `silent` when it is none at all.
  std::optional<Bytes> answer(const Bytes& command, bool& silent);

 private:
  std::vector<Fault> faults_;
  std::vector<int> seen_;
};

struct CardData {
  int generation = 3;       // version record "3.00" (3) or "2.00" (2)
  Bytes reset_info;         // the 13 bytes both reset answers carry; the last 8 diversify the keys
  Bytes icno;               // 16 bytes; the first 3 are the area code
  std::string ssn;          // 18 characters
  std::string cardno;       // 9 characters
  Bytes name;               // GB2312 bytes (at most 30 on a well-formed card)
  Bytes issued, valid;      // 4 bytes each
  std::uint8_t sex = 0x01;  // EF06 sex byte
  std::string jsno;         // EF0D record EA value
  bool social_app = true;   // the social security application
  bool alternative_app = false;
  bool ef0d = true, record_ea = true;
  std::string pin = "123456";
  int pin_tries = 3;
  Key master = issuer_master();
  std::vector<Fault> faults;
};

// The sample card of a generation; `name` holds GB2312 bytes.
CardData sample(int generation);

class SocialSecurityCard : public T0Card {
 public:
  explicit SocialSecurityCard(CardData d);

  // The contactless activation answer (an ATS carrying the reset info).
  Bytes activation_answer() const;
  // One APDU over the contactless interface.
  Bytes contactless_apdu(const Bytes& command);

  Bytes apdu(const Bytes& command) override;
  void reset() override;

  const CardData& data() const { return data_; }
  std::string area_code() const;
  int pin_tries_left() const { return tries_; }
  const std::string& pin() const { return pin_; }
  bool authenticated() const { return authenticated_; }
  // A fault without status word took the last command: no answer to it.
  bool silent() const override { return silent_; }

 protected:
  Bytes handle(const Apdu& a) override;
  Bytes read_record(const Apdu& a) override;
  Bytes get_challenge(const Apdu& a) override;
  Bytes deliver(const Apdu& a, Bytes data, std::uint16_t sw) override;

 private:
  Bytes external_authenticate(const Apdu& a);
  Bytes internal_authenticate(const Apdu& a);
  Bytes verify(const Apdu& a);
  Bytes change_pin(const Apdu& a);
  Bytes reload_pin(const Apdu& a);
  Bytes pin_failed();

  CardData data_;
  FaultList faults_;
  File* ef06_ = nullptr;
  bool contactless_ = false;
  bool authenticated_ = false;
  std::uint8_t auth_key_ = 0;  // key usage of the last successful EXTERNAL AUTHENTICATE
  bool silent_ = false;
  bool challenge_used_ = true;
  std::string pin_;
  int tries_;
};

// The card as the RF field sees it: the same card, its activation answer,
// its contactless answers.
CardPtr contactless(std::shared_ptr<SocialSecurityCard> card);

struct PsamData {
  Key master = issuer_master();
  Bytes number{0x00, 0x00, 0x00, 0x00, 0x12, 0x34};  // file 0016
  bool social_app = true;                            // "sx3.sh." application
  bool keys_app = true;                              // D1 56 00 00 05 90
  bool form_c_only = false;                          // an older PSAM: BF DE 67 is refused, 47 is known
  std::vector<Fault> faults;
};

class Psam : public T0Card {
 public:
  explicit Psam(PsamData d);
  Bytes apdu(const Bytes& command) override;
  bool silent() const override { return silent_; }
  // Every BF DE and 80 FA command, for tests.
  std::vector<Bytes> diversifications;

 protected:
  Bytes handle(const Apdu& a) override;

 private:
  Bytes diversify(const Apdu& a);
  Bytes encrypt16(const Apdu& a);

  PsamData data_;
  FaultList faults_;
  bool silent_ = false;
  File* keys_ = nullptr;
  std::optional<Key> session_;
};

}  // namespace ksim::ssc
