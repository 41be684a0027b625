// The social security card read: the channels, the card's applications and
// files, the steps R1 to R11, the terminal authentication T1 to T15 through
// the PSAM, the alternative application V1 to V3, the name rule and the card
// search. Entry points pick the steps and judge them with their own checks.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "contact/contact.h"
#include "contactless/picc.h"
#include "ssc/ssc.h"

namespace korvan::ssc {

// ---------------------------------------------------------------- records

std::string join(const Record& r, std::initializer_list<Item> fields, bool closed) {
  std::string out;
  std::size_t i = 0;
  for (Item f : fields) {
    out += r[f];
    if (++i < fields.size() || closed) out += '|';
  }
  return out;
}

std::string card_record(const Record& r) {
  return join(r, {kAreaCode, kSsn, kCardNo, kIcNo, kName, kResetInfo, kVer, kDate, kTerm, kPsamNo, kPsamCode, kJsNo});
}

std::string alternative_record(const Record& r) {
  return join(r, {kAreaCode, kSsn, kCardNo, kIcNo, kName, kBlank, kVer, kDate, kTerm, kPsamNo, kPsamCode, kJsNo, kSex});
}

std::string_view field(std::string_view record, int n) {
  int count = 0;
  std::size_t start = 0;
  std::string_view last;
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (record[i] == '|') {
      last = record.substr(start, i - start);
      ++count;
      start = i + 1;
    }
    if (count == n) return last;
  }
  return {};
}

void print_line(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

// ---------------------------------------------------------------- checks

namespace {

bool refused(long result, const Bytes* answer) {
  return result < 2 || answer == nullptr || static_cast<std::size_t>(result) > answer->size() ||
         (*answer)[static_cast<std::size_t>(result) - 2] != 0x90;
}

bool fails(Test t, long result, const Bytes* answer) {
  switch (t) {
    case Test::None:
      return false;
    case Test::Negative:
      return result < 0;
    case Test::NonZero:
      return result != 0;
    case Test::Exchange:
      return result >= 1000 || result < 0;
    case Test::Refused:
      return refused(result, answer);
  }
  return false;
}

}  // namespace

Stop Session::judge(const Check& c, long result, const Bytes* answer) {
  if (c.trace) {
    std::printf(c.trace, static_cast<int>(result));
    std::printf("\n");
    std::fflush(stdout);
  }
  if (!fails(c.test, result, answer)) return std::nullopt;
  if (c.fail.printed) print_line(c.fail.printed);
  if (c.fail.code == kGoOn) return std::nullopt;
  Failure f = c.fail;
  if (f.code == kResultCode) f.code = result;
  return f;
}

// ---------------------------------------------------------------- the session

Session::Session(long handle, Iface iface) : handle_(handle), iface_(iface), buf_(kBufferSize, '\0') {}

void Session::take_reset(const Reset& r) {
  const std::size_t from = iface_ == Iface::Contact ? 4 : 5;
  const ByteView info(r.bytes.data() + from, 13);
  record[kResetInfo] = hex_upper(info);
  std::copy_n(info.begin() + 5, 8, diversifier_.begin());
}

void Session::take_whole_atr(const Reset& r) {
  record[kResetInfo] = hex_upper(ByteView(r.bytes.data(), r.length));
  take_last8(r);
}

void Session::take_last8(const Reset& r) {
  if (r.length >= 8) std::copy_n(r.bytes.begin() + static_cast<std::ptrdiff_t>(r.length - 8), 8, diversifier_.begin());
}

std::string Session::text(std::size_t from, std::size_t count) const {
  if (from >= buf_.size()) return {};
  count = std::min(count, buf_.size() - from);
  const char* p = buf_.data() + from;
  return std::string(p, strnlen(p, count));
}

void Session::clear_buffer() { std::fill(buf_.begin(), buf_.end(), '\0'); }

long Session::send(Target t, Form f, const char* cmd) {
  char* c = const_cast<char*>(cmd);  // the helpers take the text as char* and do not change it
  const bool hex = f == Form::Hex;
  switch (t) {
    case Target::Card:
      if (iface_ == Iface::Contact) return hex ? ExcuteICC(handle_, c, out()) : ExcuteICCASC(handle_, c, out());
      return hex ? PICCExcuteICC(handle_, c, out()) : PICCExcuteICCASC(handle_, c, out());
    case Target::Psam:
      return hex ? ExcuteICCPSAM(handle_, c, out()) : ExcuteICCPSAMASC(handle_, c, out());
    case Target::PsamPlain:
      return hex ? ExcutePSAM(handle_, c, out()) : ExcuteICCPSAMASC(handle_, c, out());
  }
  return KORVAN_E_LOCAL;
}

long Session::send(const Step& s) {
  const long rc = send(s.target, s.form, s.cmd);
  if (s.keep) s.keep(*this, rc);
  return rc;
}

long Session::send_apdu(Target t, ByteView apdu, Bytes& answer) {
  // A short APDU's answer: at most 256 data bytes and the status word.
  answer.assign(258, 0);
  long n;
  if (t == Target::Card && iface_ == Iface::Contactless)
    n = picc_transmit(handle_, apdu, answer.data(), answer.size());
  else if (t == Target::Card)
    n = contact::exchange(handle_, contact::kUserSlot, contact::Route::Plain, apdu, answer.data(), answer.size());
  else
    n = contact::exchange(handle_, contact::kSam1Slot, t == Target::Psam ? contact::Route::Wide : contact::Route::Plain,
                          apdu, answer.data(), answer.size());
  answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return n;
}

Stop Session::run(std::span<const Row> rows) {
  for (const Row& r : rows) {
    if (r.announce) print_line(r.announce);
    if (auto f = judge(r.check, send(*r.step))) return f;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- steps

std::string decode_name(std::string_view hex) {
  // The first "00" pair ends the name: GB2312 bytes are A1 to FE, so the
  // pair is the zero padding or the status word 9000 after a full record.
  // Its first "0" may be the last digit of the last character (D3E0 00...),
  // so it belongs to the name.
  std::size_t j = hex.size() - std::min<std::size_t>(hex.size(), 1);
  for (std::size_t i = 0; i + 1 < hex.size(); ++i)
    if (hex[i] == '0' && hex[i + 1] == '0') {
      j = i;
      break;
    }
  std::string out;
  if (j <= 3) return out;
  const std::string_view digits = hex.substr(4, j - 3);
  constexpr std::size_t kMaxChars = 16;
  for (std::size_t g = 0; g < kMaxChars && 4 * g + 4 <= digits.size(); ++g) {
    char code[5] = {};
    std::memcpy(code, digits.data() + 4 * g, 4);
    char utf8[3];
    U2A(code, utf8);
    out.append(utf8, 3);
  }
  return out;
}

void keep_name(Session& s, long) { s.record[kName] = decode_name(s.text(0, Session::kBufferSize)); }

namespace steps {

namespace {

void keep_record01(Session& s, long) {
  s.record[kAreaCode] = s.text(4, 6);
  s.record[kIcNo] = s.text(4, 32);
}

// jsno: value bytes of this answer only; a result that is no data length
// (a status word, a failure code) has none.
void keep_jsno(Session& s, long result) {
  std::string& jsno = s.record[kJsNo];
  jsno.clear();
  if (result < 0 || result > 298) return;
  for (long i = 2; i < 14 && i < result && s.bytes()[i] != 0; ++i) jsno += static_cast<char>(s.bytes()[i]);
}

}  // namespace

const Step kSelectApp{Target::Card, Form::Hex, "00A404000F7378312E73682EC9E7BBE1B1A3D5CF"};
const Step kSelectEf05{Target::Card, Form::Hex, "00A4020002EF05"};
const Step kRecord01{Target::Card, Form::Hex, "00b2010412", keep_record01};
const Step kRecord03{Target::Card, Form::Raw, "00b2030006", [](Session& s, long) { s.record[kVer] = s.text(2, 4); }};
const Step kRecord05{Target::Card, Form::Hex, "00b2050006", [](Session& s, long) { s.record[kDate] = s.text(4, 8); }};
const Step kRecord06{Target::Card, Form::Hex, "00b2060006", [](Session& s, long) { s.record[kTerm] = s.text(4, 8); }};
const Step kRecord07{Target::Card, Form::Raw, "00b207000b", [](Session& s, long) { s.record[kCardNo] = s.text(2, 9); }};
const Step kSelectEf06{Target::Card, Form::Hex, "00A4020002EF06"};
const Step kRecord08{Target::Card, Form::Raw, "00b2080014", [](Session& s, long) { s.record[kSsn] = s.text(2, 18); }};
const Step kRecord02{Target::Card, Form::Hex, "00b2020420", keep_name};
const Step kSelectEf0d{Target::Card, Form::Hex, "00A4000002EF0D"};
const Step kRecordEa{Target::Card, Form::Raw, "00b2ea000d", keep_jsno};
const Step kGetChallenge{Target::Card, Form::Raw, "0084000008"};
const Step kGetChallengeHex{Target::Card, Form::Hex, "0084000008"};
const Step kSelectEf05ById{Target::Card, Form::Hex, "00A4000002EF05"};
const Step kRecord01ById{Target::Card, Form::Hex, "00b2010012", keep_record01};

}  // namespace steps

namespace {

// The alternative application: a name (GB2312, unconverted), the number,
// the sex and the card number in one file; the dates in another.
const Step kSelectAlternative{Target::Card, Form::Hex, "00A4040009A00000000386980701"};
const Step kAlternativeHolder{Target::Card, Form::Raw, "00b0960060", [](Session& s, long) {
                                s.record[kName] = s.text(2, 20);
                                s.record[kSsn] = s.text(22, 18);
                                s.record[kSex] = s.bytes()[55] == '1' ? "男" : "女";
                                s.record[kCardNo] = s.text(56, 9);
                              }};
const Step kAlternativeDates{Target::Card, Form::Hex, "00b095001E", [](Session& s, long) {
                               s.record[kDate] = s.text(40, 8);
                               s.record[kTerm] = s.text(48, 8);
                             }};

// The PSAM: its social security application with the PSAM number in file
// 0016, and the application that diversifies keys (BF DE) and encrypts (80 FA).
const char kPsamApp[] = "00A404000F7378332E73682EC9E7BBE1B1A3D5CF";
const char kPsamKeysApp[] = "00a4040006d15600000590";
const Step kPsamFiles[] = {
    {Target::Psam, Form::Hex, "00a40000020016"},
    {Target::Psam, Form::Hex, "00b0000006", [](Session& s, long) { s.record[kPsamNo] = s.text(0, 12); }},
    {Target::Psam, Form::Hex, "00a40000020015"},
    {Target::Psam, Form::Hex, "00b000000f"},
};
// 80 FA 00 00 10: encrypt the 16 bytes 01 02 03 04 05 06 07 08 00 .. 00
// with the key of the last diversification.
const char kEncrypt[] =
    "80FA000010"
    "0102030405060708"
    "0000000000000000";
const char kEncryptLe[] =
    "80FA000010"
    "0102030405060708"
    "0000000000000000"
    "10";
constexpr std::uint8_t kFixed[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

// The PSAM's diversification command: the card diversifier, the division
// text built from the area code, the card's challenge and eight zero bytes.
// Forms A (P2 08) and B (P2 0A) carry the 16-character division text
// areacode "sx" area-prefix "0000" "sh"; form C (P1 47) carries areacode "sx".
enum class DivForm { A, B, C };
Bytes diversification(const Session& s, DivForm form, const std::uint8_t* challenge) {
  const bool c = form == DivForm::C;
  Bytes apdu{0xBF, 0xDE, static_cast<std::uint8_t>(c ? 0x47 : 0x67),
             static_cast<std::uint8_t>(form == DivForm::A ? 0x08 : 0x0A), static_cast<std::uint8_t>(c ? 0x20 : 0x28)};
  apdu.insert(apdu.end(), s.diversifier().begin(), s.diversifier().end());
  // The area code's six characters; an area code that is shorter leaves zeros.
  char area[6] = {};
  std::memcpy(area, s.record[kAreaCode].data(), std::min<std::size_t>(6, s.record[kAreaCode].size()));
  std::string division(area, 6);
  division += "sx";
  if (!c) division += std::string(area, 2) + "0000" + "sh";
  apdu.insert(apdu.end(), division.begin(), division.end());
  apdu.insert(apdu.end(), challenge, challenge + 8);
  apdu.insert(apdu.end(), 8, 0x00);
  return apdu;
}

// GET CHALLENGE to the card; the challenge is what the buffer holds at 0..7.
long challenge(Session& s, std::array<std::uint8_t, 8>& out) {
  const long rc = s.send(steps::kGetChallenge);
  std::copy_n(s.bytes(), 8, out.begin());
  return rc;
}

}  // namespace

Bytes authenticate_apdu(std::uint8_t ins, std::uint8_t p2, const std::uint8_t* first8) {
  Bytes apdu{0x00, ins, 0x00, p2, 0x10};
  apdu.insert(apdu.end(), first8, first8 + 8);
  apdu.insert(apdu.end(), kFixed, kFixed + 8);
  return apdu;
}

// ---------------------------------------------------------------- the procedure

Stop authenticate(Session& s, const AuthPlan& p) {
  Reset psam;
  if (auto f = Session::judge(p.t1, ICC_Reader_pre_PowerOn(s.handle(), contact::kSam1Slot, psam.bytes.data())))
    return f;
  if (auto f = Session::judge(p.t2, s.send(p.select_via, Form::Hex, kPsamApp))) return f;
  if (p.psam_files)
    for (const Step& st : kPsamFiles) s.send(st);
  if (auto f = Session::judge(p.t7, s.send(p.select_via, Form::Hex, kPsamKeysApp))) return f;

  Bytes answer;
  std::array<std::uint8_t, 8> ch{};
  challenge(s, ch);  // T8
  if (auto f =
          Session::judge(p.t9, s.send_apdu(Target::Psam, diversification(s, DivForm::A, ch.data()), answer), &answer))
    return f;
  s.send(p.select_via, Form::Hex, p.t10_le ? kEncryptLe : kEncrypt);                       // T10
  s.send_apdu(Target::Card, authenticate_apdu(0x88, 0x00, ch.data()), answer);             // T11
  if (auto f = Session::judge(p.t12, challenge(s, ch))) return f;                          // T12
  long rc = s.send_apdu(Target::Psam, diversification(s, DivForm::B, ch.data()), answer);  // T13
  if (auto f = Session::judge(p.t13, rc, &answer)) return f;
  if (p.form_c && refused(rc, &answer)) {
    challenge(s, ch);
    rc = s.send_apdu(Target::Psam, diversification(s, DivForm::C, ch.data()), answer);
    if (auto f = Session::judge(p.form_c_check, rc, &answer)) return f;
  }
  if (auto f = Session::judge(p.t14, s.send(Target::Psam, Form::Raw, kEncrypt))) return f;  // T14
  std::uint8_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = s.bytes()[i] ^ s.bytes()[i + 8];
  rc = s.send_apdu(Target::Card, authenticate_apdu(0x82, 0x0A, x), answer);  // T15
  if (auto f = Session::judge(p.t15, rc)) return f;
  if (refused(rc, &answer)) {
    if (p.refused.printed) print_line(p.refused.printed);
    return p.refused;
  }
  if (p.success) print_line(p.success);
  return std::nullopt;
}

Stop read_alternative(Session& s, const Check& v1) {
  if (auto f = Session::judge(v1, s.send(kSelectAlternative))) return f;
  s.clear_buffer();
  s.send(kAlternativeHolder);
  s.send(kAlternativeDates);
  return std::nullopt;
}

ReadPlan standard_plan(Iface iface, const char* r2_message, const char* r8_message) {
  const Test t = iface == Iface::Contact ? Test::Negative : Test::NonZero;
  ReadPlan p;
  p.r2 = {t, {-1, r2_message}};
  p.r8 = {t, {-1, r8_message}};
  p.r10 = {t, {-11, nullptr, "EF06  00b2020420"}};
  p.r11 = iface == Iface::Contact ? Test::Negative : Test::Exchange;
  p.alternative = iface == Iface::Contactless;
  return p;
}

std::array<Row, 6> identity_rows(const Check& r2) {
  using namespace steps;
  return {{{&kSelectEf05, r2}, {&kRecord01}, {&kRecord03}, {&kRecord05}, {&kRecord06}, {&kRecord07}}};
}

Stop read_card(Session& s, const ReadPlan& plan, bool* alternative) {
  using namespace steps;
  const long r1 = s.send(kSelectApp);
  if (alternative) *alternative = false;
  if (plan.alternative && r1 != 0) {
    if (alternative) *alternative = true;
    return read_alternative(s, plan.v1);
  }
  if (auto f = s.run(identity_rows(plan.r2))) return f;
  // Third-generation cards let the personal file be read only after the
  // terminal has authenticated itself.
  if (s.record[kVer] == "3.00")
    if (auto f = authenticate(s, plan.auth)) return f;
  return read_personal(s, plan);
}

Stop read_personal(Session& s, const ReadPlan& plan) {
  using namespace steps;
  const Row personal[] = {{&kSelectEf06, plan.r8}, {&kRecord08}, {&kRecord02, plan.r10}};
  if (auto f = s.run(personal)) return f;
  if (s.send(kSelectEf0d) == 0) {
    const long rc = s.send(kRecordEa);
    if (Session::judge({plan.r11}, rc)) s.record[kJsNo].clear();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- finding the card

long power_contact(long handle, Reset& reset) {
  const long n = ICC_Reader_pre_PowerOn(handle, contact::kUserSlot, reset.bytes.data());
  reset.length = n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), reset.bytes.size()) : 0;
  return n;
}

bool activate_contactless(long handle, bool set_type_a, bool checked, Reset& reset) {
  unsigned char uid[kUidMax] = {};
  if (set_type_a && PICC_Reader_SetTypeA(handle) != 0 && checked) return false;
  if (PICC_Reader_Request(handle) != 0 && checked) return false;
  if (PICC_Reader_anticoll(handle, uid) != 0 && checked) return false;
  if (PICC_Reader_Select(handle) != 0 && checked) return false;
  const int n = PICC_Reader_PowerOnTypeA(handle, reset.bytes.data());
  reset.length = n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), reset.bytes.size()) : 0;
  return n >= 0;
}

namespace {

// Whether the attempt finds a card; its reset data into `reset`.
bool attempt(long handle, const Attempt& a, Reset& reset) {
  if (a.iface == Iface::Contactless) return activate_contactless(handle, a.set_type_a, a.checked, reset);
  switch (a.status) {
    case Status::None:
      return power_contact(handle, reset) >= 0;
    case Status::Before:
      ICC_Reader_GetStatus(handle, contact::kUserSlot);
      return power_contact(handle, reset) >= 0;
    case Status::After: {
      const bool powered = power_contact(handle, reset) >= 0;
      ICC_Reader_GetStatus(handle, contact::kUserSlot);
      return powered;
    }
    case Status::Decides:
      if (ICC_Reader_GetStatus(handle, contact::kUserSlot) == -2) return false;
      power_contact(handle, reset);
      return true;
  }
  return false;
}

// The standard read's searches by iType.
const Search kStandardSearches[] = {
    {{Iface::Contact}, std::nullopt},
    {{Iface::Contactless, Status::None, true, true}, std::nullopt},
    {{Iface::Contact}, Attempt{Iface::Contactless, Status::None, true, true}},
    {{Iface::Contactless, Status::None, false, false}, Attempt{Iface::Contact}},
};

}  // namespace

std::optional<Found> find_card(long handle, const Search& search) {
  Reset r;
  if (attempt(handle, search.first, r)) return Found{search.first.iface, r};
  if (search.second && attempt(handle, *search.second, r)) return Found{search.second->iface, r};
  return std::nullopt;
}

std::optional<Found> find_card(long handle, int iType) {
  if (iType < 1 || iType > 4) return std::nullopt;
  return find_card(handle, kStandardSearches[iType - 1]);
}

std::string serial_number(long handle) {
  // Dev_ReadXuliehao writes at most 100 bytes and no terminator.
  char serial[101] = {};
  Dev_ReadXuliehao(handle, serial);
  return serial;
}

}  // namespace korvan::ssc
