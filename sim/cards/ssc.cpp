/*
 * Simulates the contact card, its contactless face and a PSAM on top of `T0Card`. The card's
 * constructor builds its DF and EF tree from `CardData`. Every command first passes the
 * `FaultList`, which may answer with a status or with silence, before going on to `T0Card`;
 * `handle` adds the proprietary instructions. PIN state and authentication state live in the
 * object. GET CHALLENGE arms a single use of the challenge, EXTERNAL AUTHENTICATE and RELOAD each
 * consume it, and `reset` disarms it. The PSAM's DIVERSIFY sets `session_`, which ENCRYPT then
 * needs.
 */
#include "cards/ssc.h"

#include <algorithm>
#include <cstdio>

namespace ksim::ssc {

namespace {

const Bytes kSocialApp = {0x73, 0x78, 0x31, 0x2E, 0x73, 0x68, 0x2E, 0xC9, 0xE7, 0xBB, 0xE1, 0xB1, 0xA3, 0xD5, 0xCF};
const Bytes kPsamApp = {0x73, 0x78, 0x33, 0x2E, 0x73, 0x68, 0x2E, 0xC9, 0xE7, 0xBB, 0xE1, 0xB1, 0xA3, 0xD5, 0xCF};
const Bytes kKeysApp = {0xD1, 0x56, 0x00, 0x00, 0x05, 0x90};
const Bytes kAlternativeApp = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x86, 0x98, 0x07, 0x01};

constexpr std::uint16_t kSecurity = 0x6982;  // security status not satisfied
constexpr std::uint16_t kBlocked = 0x6983;   // PIN blocked
constexpr std::uint16_t kWrongData = 0x6A80;
constexpr std::uint16_t kAuthFailed = 0x6300;
constexpr std::uint16_t kBadMac = 0x6988;  // incorrect secure messaging data

Bytes tlv(std::uint8_t tag, const Bytes& value) {
  Bytes r{tag, static_cast<std::uint8_t>(value.size())};
  r.insert(r.end(), value.begin(), value.end());
  return r;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Pads with zeros up to n; a longer input is cut to n.
Bytes padded(Bytes b, std::size_t n) {
  b.resize(n, 0x00);
  return b;
}
bool starts_with(const Bytes& b, const Bytes& prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}
// Three BCD bytes as six digits.
std::string digits(const Bytes& bcd_bytes) {
  std::string s;
  for (std::uint8_t b : bcd_bytes) {
    s += static_cast<char>('0' + (b >> 4));
    s += static_cast<char>('0' + (b & 0x0F));
  }
  return s;
}
// The last eight bytes of the reset info, or all of it zero-padded to eight. Example: the 13-byte
// samples give bytes 5 through 12.
Bytes last8(const Bytes& reset_info) {
  return reset_info.size() >= 8 ? Bytes(reset_info.end() - 8, reset_info.end()) : padded(reset_info, 8);
}

}  // namespace

std::optional<Bytes> FaultList::answer(const Bytes& command, bool& silent) {
  silent = false;
  for (std::size_t i = 0; i < faults_.size(); ++i) {
    // seen_ counts only commands matching the prefix, because the increment sits after the prefix
    // test. A fault fires once `after` matches have passed: with after = 2, two matching commands
    // go through and the third and later ones are answered. The first fault that fires wins, and
    // faults after it are not counted for that command.
    if (!starts_with(command, faults_[i].prefix) || seen_[i]++ < faults_[i].after) continue;
    // Status 0 means no answer at all: silent is set and the reply is empty.
    if (faults_[i].status == 0) {
      silent = true;
      return Bytes{};
    }
    return sw(faults_[i].status);
  }
  return std::nullopt;
}

CardData sample(int generation) {
  CardData d;
  d.generation = generation;
  // Any generation other than 3 gets the second-generation data.
  if (generation == 3) {
    d.reset_info = {0x86, 0x0F, 0x53, 0x53, 0x43, 0x33, 0x30, 0x41, 0x12, 0x34, 0x56, 0x78, 0x9A};
    d.icno = {0x44, 0x03, 0x00, 0xD1, 0x56, 0x00, 0x00, 0x05, 0x12, 0x34, 0x56, 0x78, 0xAB, 0xCD, 0xEF, 0x01};
    d.ssn = "440305199001011234";
    d.cardno = "A12345678";
    d.name = {0xD5, 0xC5, 0xC8, 0xFD, 0xB7, 0xE1};  // three characters
    d.issued = {0x20, 0x19, 0x06, 0x01};
    d.valid = {0x20, 0x29, 0x06, 0x01};
    d.jsno = "JS440300001";
  } else {
    d.reset_info = {0x86, 0x0F, 0x53, 0x53, 0x43, 0x32, 0x30, 0x41, 0x87, 0x65, 0x43, 0x21, 0x0F};
    d.icno = {0x35, 0x02, 0x00, 0xD1, 0x56, 0x00, 0x00, 0x05, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    d.ssn = "350203198512120027";
    d.cardno = "B87654321";
    d.name = {0xC0, 0xEE, 0xD3, 0xE0};  // two characters, the last code ends in 0
    d.sex = 0x02;
    d.issued = {0x20, 0x12, 0x03, 0x15};
    d.valid = {0xFF, 0xFF, 0xFF, 0xFF};
    d.jsno = "JS350200002";
  }
  return d;
}

// ---------------------------------------------------------------- the card

namespace {
Bytes contact_atr(const Bytes& reset_info) {
  // TB1 and TC1 (00 00), no TA1, thirteen historical bytes: the reset info.
  Bytes atr{0x3B, static_cast<std::uint8_t>(0x60 | (reset_info.size() & 0x0F)), 0x00, 0x00};
  atr.insert(atr.end(), reset_info.begin(), reset_info.end());
  return atr;
}
}  // namespace

// faults_, pin_ and tries_ are initialised from data_ because d has already been moved into it.
SocialSecurityCard::SocialSecurityCard(CardData d)
    : T0Card(contact_atr(d.reset_info)),
      data_(std::move(d)),
      faults_(data_.faults),
      pin_(data_.pin),
      tries_(data_.pin_tries) {
  auto& mf = this->mf();
  if (data_.social_app) {
    auto& app = add_df(mf, 0xDF01, kSocialApp);
    const std::string version = data_.generation == 3 ? "3.00" : "2.00";
    // Tag 04 holds the area code: the first three ICNO bytes followed by 00.
    add_records(app, 0xEF05,
                {tlv(0x01, data_.icno), tlv(0x02, {0x03}), tlv(0x03, text(version)),
                 tlv(0x04, {data_.icno[0], data_.icno[1], data_.icno[2], 0x00}), tlv(0x05, data_.issued),
                 tlv(0x06, data_.valid), tlv(0x07, text(data_.cardno))});
    // The personal record file is kept in ef06_ so read_record can recognise it; the name is
    // zero-padded to at least 30 bytes.
    ef06_ = &add_records(
        app, 0xEF06,
        {tlv(0x08, text(data_.ssn)), tlv(0x09, padded(data_.name, std::max<std::size_t>(data_.name.size(), 30))), tlv(0x0B, {0x01}), tlv(0x0A, {data_.sex})});
    if (data_.ef0d)
      add_records(app, 0xEF0D,
                  data_.record_ea ? std::vector<Bytes>{tlv(0xEA, text(data_.jsno))} : std::vector<Bytes>{});
  }
  if (data_.alternative_app) {
    auto& alt = add_df(mf, 0xDF02, kAlternativeApp);
    // The 96-byte holder file has 5F 5E at 0, the name (up to 20 bytes) at 2 and the ssn (up to
    // 18) at 22. Sex is at 55, as '1' for 0x01 and '2' otherwise, and the card number (up to 9) is
    // at 56.
    Bytes holder(96, 0x00);
    holder[0] = 0x5F;
    holder[1] = 0x5E;
    std::copy_n(data_.name.begin(), std::min<std::size_t>(data_.name.size(), 20), holder.begin() + 2);
    std::copy_n(data_.ssn.begin(), std::min<std::size_t>(data_.ssn.size(), 18), holder.begin() + 22);
    holder[55] = data_.sex == 0x01 ? '1' : '2';
    std::copy_n(data_.cardno.begin(), std::min<std::size_t>(data_.cardno.size(), 9), holder.begin() + 56);
    add_binary(alt, 0x0016, holder, 0x16);
    Bytes dates(30, 0x00);
    // issued and valid need at least four bytes each; they land at offsets 20 and 24 of the
    // 30-byte file.
    std::copy_n(data_.issued.begin(), 4, dates.begin() + 20);
    std::copy_n(data_.valid.begin(), 4, dates.begin() + 24);
    add_binary(alt, 0x0015, dates, 0x15);
  }
}

std::string SocialSecurityCard::area_code() const {
  char buf[7];
  // The first three ICNO bytes as six hex digits, e.g. 44 03 00 gives "440300"; buf holds those
  // six plus the terminator.
  std::snprintf(buf, sizeof buf, "%02X%02X%02X", data_.icno[0], data_.icno[1], data_.icno[2]);
  return buf;
}

Bytes SocialSecurityCard::activation_answer() const {
  // ATS: TL, T0 (TA, TB, TC present, FSCI 8), TA, TB, TC, then the reset info.
  Bytes ats{static_cast<std::uint8_t>(5 + data_.reset_info.size()), 0x78, 0x80, 0x70, 0x02};
  ats.insert(ats.end(), data_.reset_info.begin(), data_.reset_info.end());
  return ats;
}

namespace {
// The card as the RF field sees it.
class ContactlessFace : public Card {
 public:
  explicit ContactlessFace(std::shared_ptr<SocialSecurityCard> c) : card_(std::move(c)) {}
  Bytes atr() const override { return card_->activation_answer(); }
  void power_on() override { card_->power_on(); }
  void power_off() override { card_->power_off(); }
  void reset() override { card_->reset(); }
  // Routed through contactless_apdu so that responses take the contactless deliver path.
  Bytes apdu(const Bytes& command) override { return card_->contactless_apdu(command); }
  bool silent() const override { return card_->silent(); }

 private:
  std::shared_ptr<SocialSecurityCard> card_;
};
}  // namespace

CardPtr contactless(std::shared_ptr<SocialSecurityCard> card) {
  return std::make_shared<ContactlessFace>(std::move(card));
}

Bytes SocialSecurityCard::contactless_apdu(const Bytes& command) {
  // The flag is set only for the length of the call, letting deliver choose the Iso7816Card path
  // for RF and the T0Card path for contact.
  contactless_ = true;
  Bytes r = apdu(command);
  contactless_ = false;
  return r;
}

void SocialSecurityCard::reset() {
  T0Card::reset();
  authenticated_ = false;
  auth_key_ = 0;
  // After a reset no challenge is armed, so EXTERNAL AUTHENTICATE and RELOAD need a fresh GET
  // CHALLENGE.
  challenge_used_ = true;
}

Bytes SocialSecurityCard::get_challenge(const Apdu& a) {
  // Arms the challenge for exactly one later use.
  challenge_used_ = false;
  return T0Card::get_challenge(a);
}

Bytes SocialSecurityCard::apdu(const Bytes& command) {
  // faults_.answer also sets silent_ for each command and clears it when no fault fires.
  if (auto a = faults_.answer(command, silent_)) return *a;
  return T0Card::apdu(command);
}

Bytes SocialSecurityCard::deliver(const Apdu& a, Bytes data, std::uint16_t status) {
  return contactless_ ? Iso7816Card::deliver(a, std::move(data), status) : T0Card::deliver(a, std::move(data), status);
}

Bytes SocialSecurityCard::read_record(const Apdu& a) {
  // A third-generation card keeps the personal file for an authenticated terminal.
  if (data_.generation == 3 && !authenticated_ && ef_ == ef06_ && ef06_ && (a.p2 >> 3) == 0) return sw(kSecurity);
  return T0Card::read_record(a);
}

Bytes SocialSecurityCard::handle(const Apdu& a) {
  if (a.cla == 0x00 && a.ins == 0x88) return internal_authenticate(a);
  if (a.cla == 0x00 && a.ins == 0x82) return external_authenticate(a);
  if (a.cla == 0x00 && a.ins == 0x20) return verify(a);
  if (a.cla == 0x80 && a.ins == 0x5E) return change_pin(a);
  if (a.cla == 0x84 && a.ins == 0x24) return reload_pin(a);
  return T0Card::handle(a);
}

Bytes SocialSecurityCard::internal_authenticate(const Apdu& a) {
  if (a.p1 != 0x00 || a.p2 != 0x00) return sw(sw_code::kBadP1P2);
  if (a.data.size() != 16) return sw(sw_code::kWrongLength);
  // Uses key number 8, diversified with the reset info tail and the area code. The first 8 command
  // bytes seed the session key, and the other 8 are zero-padded to 16 and encrypted. The first 8
  // bytes of the result are returned.
  const Key k = card_key(data_.master, 0x08, last8(data_.reset_info), area_code());
  Bytes rest(a.data.begin() + 8, a.data.end());
  rest.resize(16, 0x00);
  Bytes c = encrypt(session_key(k, Bytes(a.data.begin(), a.data.begin() + 8)), rest);
  c.resize(8);
  return deliver(a, c, sw_code::kOk);
}

Bytes SocialSecurityCard::external_authenticate(const Apdu& a) {
  if (a.p1 != 0x00) return sw(sw_code::kBadP1P2);
  if (a.data.size() != 16 || a.has_le) return sw(sw_code::kWrongLength);
  // The challenge answers one authentication.
  if (last_challenge().size() != 8 || challenge_used_) return sw(sw_code::kConditions);
  challenge_used_ = true;
  const Bytes expected = external_auth_data(data_.master, a.p2, last8(data_.reset_info), area_code(), last_challenge());
  if (a.data != expected) return sw(kAuthFailed);
  authenticated_ = true;
  // P2 names the key the terminal proved; RELOAD checks it against kReloadKey.
  auth_key_ = a.p2;
  return sw(sw_code::kOk);
}

Bytes SocialSecurityCard::verify(const Apdu& a) {
  if (a.p1 != 0x00 || a.p2 != 0x00) return sw(sw_code::kBadP1P2);
  if (a.data.size() != 3 || a.has_le) return sw(sw_code::kWrongLength);
  // At zero tries VERIFY and CHANGE refuse, and only a RELOAD restores the counter.
  if (tries_ == 0) return sw(kBlocked);
  // The three data bytes are compared as six BCD digits against pin_.
  if (digits(a.data) != pin_) return pin_failed();
  tries_ = data_.pin_tries;
  return sw(sw_code::kOk);
}

Bytes SocialSecurityCard::change_pin(const Apdu& a) {
  if (a.p1 != 0x01 || a.p2 != 0x00) return sw(sw_code::kBadP1P2);
  // The data is the old PIN (3 BCD bytes), then FF, then the new PIN (3 BCD bytes).
  if (a.data.size() != 7 || a.has_le) return sw(sw_code::kWrongLength);
  if (a.data[3] != 0xFF) return sw(kWrongData);
  if (tries_ == 0) return sw(kBlocked);
  if (digits(Bytes(a.data.begin(), a.data.begin() + 3)) != pin_) return pin_failed();
  pin_ = digits(Bytes(a.data.begin() + 4, a.data.end()));
  tries_ = data_.pin_tries;
  return sw(sw_code::kOk);
}

Bytes SocialSecurityCard::reload_pin(const Apdu& a) {
  if (a.p1 != 0x00 || a.p2 != 0x01) return sw(sw_code::kBadP1P2);
  // The data is an n-byte encrypted block followed by a 4-byte MAC.
  const std::size_t n = reload_block_size(data_.generation == 3);
  if (a.data.size() != n + 4 || a.has_le) return sw(sw_code::kWrongLength);
  // The terminal authenticated itself for the reload, then asked for the
  // challenge the command answers.
  if (!authenticated_ || auth_key_ != kReloadKey) return sw(kSecurity);
  // The expected order is GET CHALLENGE, EXTERNAL AUTHENTICATE with kReloadKey, a second GET
  // CHALLENGE (the first was consumed), then this command.
  if (last_challenge().size() != 8 || challenge_used_) return sw(sw_code::kConditions);
  challenge_used_ = true;
  const Key s = session_key(card_key(data_.master, kReloadKey, last8(data_.reset_info), area_code()), last_challenge());
  const Bytes secured(a.data.begin(), a.data.begin() + static_cast<std::ptrdiff_t>(n));
  const Bytes mac(a.data.begin() + static_cast<std::ptrdiff_t>(n), a.data.end());
  // The MAC covers the header with Lc and the encrypted block, under a session key from the reload
  // key and the challenge.
  const Bytes header{a.cla, a.ins, a.p1, a.p2, static_cast<std::uint8_t>(a.data.size())};
  if (mac != reload_mac(s, header, secured)) return sw(kBadMac);
  Bytes block = secured;
  const Bytes k = reload_keystream(s, n);
  for (std::size_t i = 0; i < n; ++i) block[i] ^= k[i];
  const bool bcd = std::all_of(block.begin() + 1, block.begin() + 4,
                               [](std::uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; });
  // The decrypted block must be 06, then three BCD bytes of the new PIN, then FF up to n bytes.
  if (block[0] != 0x06 || !bcd || !std::all_of(block.begin() + 4, block.end(), [](std::uint8_t b) { return b == 0xFF; }))
    return sw(kWrongData);
  pin_ = digits(Bytes(block.begin() + 1, block.begin() + 4));
  tries_ = data_.pin_tries;
  return sw(sw_code::kOk);
}

Bytes SocialSecurityCard::pin_failed() {
  --tries_;
  // The low nibble carries the tries left. Example: with 3 tries, a wrong PIN leaves 2 and answers
  // 63C2.
  return sw(static_cast<std::uint16_t>(0x63C0 | tries_));
}

// ---------------------------------------------------------------- the PSAM

Psam::Psam(PsamData d)
    : T0Card({0x3B, 0x6C, 0x00, 0x02, 'K', 'O', 'R', 'V', 'A', 'N', '-', 'P', 'S', 'A', 'M', '1'}),
      data_(std::move(d)),
      faults_(data_.faults) {
  // The ATR declares twelve historical bytes (T0 0x6C), with TB1 and TC1 both zero. DIVERSIFY and
  // ENCRYPT work only while the DF03 created below is current.
  auto& mf = this->mf();
  if (data_.social_app) {
    auto& app = add_df(mf, 0xDF01, kPsamApp);
    add_binary(app, 0x0016, data_.number);
    add_binary(app, 0x0015, {0x44, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x20, 0x19, 0x01, 0x01, 0x20, 0x29, 0x01});
  }
  if (data_.keys_app) keys_ = &add_df(mf, 0xDF03, kKeysApp);
}

Bytes Psam::apdu(const Bytes& command) {
  if (auto a = faults_.answer(command, silent_)) return *a;
  return T0Card::apdu(command);
}

Bytes Psam::handle(const Apdu& a) {
  if (a.cla == 0xBF && a.ins == 0xDE) return diversify(a);
  if (a.cla == 0x80 && a.ins == 0xFA) return encrypt16(a);
  return T0Card::handle(a);
}

Bytes Psam::diversify(const Apdu& a) {
  // Every DIVERSIFY and ENCRYPT command is logged in order, before any check.
  diversifications.push_back(a.raw);
  if (!keys_ || df_ != keys_) return sw(sw_code::kConditions);
  if (a.p2 != 0x08 && a.p2 != 0x0A) return sw(sw_code::kBadP1P2);
  // P1 67: diversifier, the 16-character division text, challenge, 8 zeros.
  // P1 47: diversifier, area code and "sx", challenge, 8 zeros.
  const bool long_form = a.p1 == 0x67;
  // P1 67 selects the 16-character text and P1 47 the 8-character one; a PSAM with form_c_only
  // accepts only the short form.
  if ((a.p1 != 0x67 && a.p1 != 0x47) || (long_form && data_.form_c_only)) return sw(sw_code::kBadP1P2);
  const std::size_t text_len = long_form ? 16 : 8;
  if (a.data.size() != 8 + text_len + 16 || a.has_le) return sw(sw_code::kWrongLength);
  const Bytes div(a.data.begin(), a.data.begin() + 8);
  const std::string division(a.data.begin() + 8, a.data.begin() + 8 + static_cast<std::ptrdiff_t>(text_len));
  const std::string area = division.substr(0, 6);
  // Example: area "440300" expects "440300sx" in the short form or "440300sx440000sh" in the long
  // form.
  const std::string expected = long_form ? area + "sx" + area.substr(0, 2) + "0000" + "sh" : area + "sx";
  const auto tail = a.data.begin() + 8 + static_cast<std::ptrdiff_t>(text_len);
  // The last 8 data bytes must be zero, and the 8 before them are the challenge.
  if (division != expected || !std::all_of(tail + 8, a.data.end(), [](std::uint8_t b) { return b == 0; }))
    return sw(kWrongData);
  // The session key stays in session_ for later ENCRYPT commands until a successful DIVERSIFY
  // replaces it.
  session_ = session_key(card_key(data_.master, a.p2, div, area), Bytes(tail, tail + 8));
  return sw(sw_code::kOk);
}

Bytes Psam::encrypt16(const Apdu& a) {
  diversifications.push_back(a.raw);
  if (a.p1 != 0x00 || a.p2 != 0x00) return sw(sw_code::kBadP1P2);
  if (a.data.size() != 16) return sw(sw_code::kWrongLength);
  // ENCRYPT needs a session from DIVERSIFY and the key DF still selected.
  if (!session_ || !keys_ || df_ != keys_) return sw(sw_code::kConditions);
  return deliver(a, encrypt(*session_, a.data), sw_code::kOk);
}

}  // namespace ksim::ssc
