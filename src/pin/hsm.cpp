// Operations in which the application's host security module (HSM)
// computes the cryptograms: the two-step card read (iReadCardBas_HSM_Step1,
// _Step2) and the three-step PIN reload (iReloadPIN_HSM_Step1 to _Step3).
// Each step opens the reader and closes it before it returns; the card stays
// powered with its application selected from one step to the next, and the
// steps hand on, in process-wide globals, the interface the card was found
// on (ctrbhs), whether it needs the external authentication (is2), its reset
// information (cATR) and its version (c306).
//
// Texts for the HSM are "|"-separated ASCII fields. The HSM's answers come
// back as hex digits: the 16 bytes of an EXTERNAL AUTHENTICATE, or a whole
// PIN-reload command.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "pin/pin.h"
#include "ssc/ssc.h"

extern "C" {
KORVAN_API int ctrbhs = 1;
KORVAN_API int is2 = 0;
KORVAN_API char cATR[100] = "";
KORVAN_API char c306[100] = "";
}

namespace korvan::pin {

namespace {

using namespace korvan::ssc;

constexpr char kNoCard[] = "无卡";
constexpr char kEmptyKey[] = "pKey参数为空";
constexpr char kAuthRefused[] = "外部认证失败";
constexpr char kFixedData[] = "0102030405060708";
constexpr char kNoPsamNumber[] = "000000000000";
constexpr char kNoSerial[] = "00000000000000000000";
constexpr std::size_t kKeyDigits = 32;  // 16 bytes of EXTERNAL AUTHENTICATE data

// Where a step starts: its reader open, and the card.
struct Start {
  Stop stop;  // the step cannot go on
  Iface iface = Iface::Contact;
  Reset reset{};

  static Start failed(Failure f) {
    Start s;
    s.stop = f;
    return s;
  }
  static Start on(Iface iface, const Reset& reset = {}) {
    Start s;
    s.iface = iface;
    s.reset = reset;
    return s;
  }
};

Stop opened(bool ok, const char* open_failed) {
  if (ok) return std::nullopt;
  return Failure{KORVAN_E_OPEN, open_failed};
}

// Step 1: the card the search finds.
Start start_first(bool ok, long handle, const Search& search, const char* open_failed) {
  if (auto f = opened(ok, open_failed)) return Start::failed(*f);
  const auto found = find_card(handle, search);
  if (!found) return Start::failed({-2, kNoCard});
  return Start::on(found->iface, found->reset);
}

// A later step: the card on the interface Step 1 found it on (ctrbhs 1
// contact, 2 contactless). The global belongs to the application as well;
// any other value names no card.
Start start_later(bool ok, const char* open_failed) {
  if (auto f = opened(ok, open_failed)) return Start::failed(*f);
  if (ctrbhs == 1) return Start::on(Iface::Contact);
  if (ctrbhs == 2) return Start::on(Iface::Contactless);
  return Start::failed({-2, kNoCard});
}

// A text global of the steps, read up to its terminator (never past it).
std::string_view global_text(const char (&g)[100]) { return std::string_view(g, strnlen(g, sizeof g)); }

void set_global_text(char (&g)[100], std::string_view text) { put_text(g, text.substr(0, sizeof g - 1)); }

// The first `digits` characters of a key text as bytes; characters past its
// terminator are not read and count as NUL characters.
Bytes key_bytes(std::string_view key, std::size_t digits) {
  std::string padded(key.substr(0, digits));
  padded.resize(digits, '\0');
  return hex_pairs(padded);
}

// EXTERNAL AUTHENTICATE with the HSM's 16 bytes; the key usage in P2.
Bytes external_authenticate(std::uint8_t p2, const Bytes& data) {
  Bytes apdu(5 + data.size());
  const std::uint8_t header[] = {0x00, 0x82, 0x00, p2, 0x10};
  std::copy(std::begin(header), std::end(header), apdu.begin());
  std::copy(data.begin(), data.end(), apdu.begin() + 5);
  return apdu;
}

// Sends the HSM's EXTERNAL AUTHENTICATE: a failed exchange ends the step
// without a message, a refusal with "外部认证失败".
Stop authenticate_terminal(Session& s, const Bytes& apdu) {
  Bytes answer;
  const long n = s.send_apdu(Target::Card, apdu, answer);
  if (auto f = Session::judge({Test::Negative, {-1}}, n)) return f;
  return Session::judge({Test::Refused, {-1, kAuthRefused}}, n, &answer);
}

// Fields for the HSM, each followed by "|".
template <std::size_t N>
std::string fields_text(const std::string (&fields)[N]) {
  std::string text;
  for (const std::string& f : fields) text += f + '|';
  return text;
}

// Reports a stop in the caller's buffer and gives its code.
long report(const Failure& f, char* out) {
  if (f.message) put_text(out, f.message);
  return f.code;
}

// ---------------------------------------------------------------- the two-step read

// The reader of one step of the read, opened into the global ReaderHandle.
// Once closed the handle names nothing: the global goes back to -1.
class StepReader {
 public:
  StepReader() { ReaderHandle = reader_.open_result(); }
  ~StepReader() { ReaderHandle = -1; }
  bool ok() const { return reader_.ok(); }
  long handle() const { return reader_.handle(); }

 private:
  OwnedReader reader_;
};

constexpr char kReadOpenFailed[] = "读卡器连接错";

// Contact card first (its status asked, then the cold reset), then the
// contactless one without the Type A setting.
const Search kReadSearch{{Iface::Contact, Status::Before}, Attempt{Iface::Contactless}};

// The algorithm code for the HSM and the external-authentication need by
// card version; the contact and contactless interfaces tell versions 1 and
// 2 apart differently.
struct VersionRule {
  const char* ver;
  const char* contact_code;
  const char* contactless_code;
  std::optional<int> contact_is2;  // none: is2 stays as it is
  int contactless_is2;
};
constexpr VersionRule kVersionRules[] = {
    {"3.00", "03", "03", 0, 0},
    {"1.00", "01", "01", 1, 1},
    {"1.0", "01", "01", 1, 1},
    {"2.00", "01", "02", 1, 1},
    {"2.0", "01", "02", 1, 1},
};
constexpr VersionRule kOtherVersion{"", "00", "00", std::nullopt, 1};

const VersionRule& version_rule(std::string_view ver) {
  for (const VersionRule& r : kVersionRules)
    if (ver == r.ver) return r;
  return kOtherVersion;
}

long read_step1(char* out) {
  const StepReader reader;
  const Start start = start_first(reader.ok(), reader.handle(), kReadSearch, kReadOpenFailed);
  if (start.stop) return report(*start.stop, out);
  const bool contact = start.iface == Iface::Contact;
  Session s(reader.handle(), start.iface);
  s.take_reset(start.reset);
  ctrbhs = contact ? 1 : 2;
  set_global_text(cATR, s.record[kResetInfo]);

  const Row rows[] = {
      {&steps::kSelectApp, contact ? Check{Test::NonZero, {-1}} : Check{Test::Negative, {-1, "取MF失败"}}},
      {&steps::kSelectEf05, {Test::Negative, {-1, "指令执行错误05"}}},
      {&steps::kRecord01},
      {&steps::kRecord03},
  };
  if (auto f = s.run(rows)) return report(*f, out);

  const std::string& ver = s.record[kVer];
  const VersionRule& rule = version_rule(ver);
  if (contact && rule.contact_is2) is2 = *rule.contact_is2;
  if (!contact) is2 = rule.contactless_is2;
  const char* code = contact ? rule.contact_code : rule.contactless_code;

  // Challenge 1 answers the card's own (internal) authentication; the
  // external one of Step 2 answers the last challenge.
  s.send(steps::kGetChallenge);
  std::uint8_t challenge1[8];
  std::memcpy(challenge1, s.bytes(), sizeof challenge1);
  Bytes answer;
  s.send_apdu(Target::Card, authenticate_apdu(0x88, 0x00, challenge1), answer);
  const bool third = ver == "3.00";
  if (third) s.send(steps::kGetChallengeHex);
  s.send(steps::kGetChallengeHex);
  const std::string challenge2 = s.text(0, 16);

  char serial[101] = {};
  const std::string serial_text = Dev_ReadXuliehao(reader.handle(), serial) == 0 ? serial : kNoSerial;

  const std::string fields[] = {s.record[kAreaCode], std::string(global_text(cATR)),
                                code, s.record[kIcNo],
                                hex_upper(ByteView(challenge1, 8)), kFixedData, challenge2,
                                third ? kFixedData : "", kNoPsamNumber, serial_text};
  put_text(out, fields_text(fields));
  return 0;
}

long read_step2(const char* key, char* out) {
  if (key == nullptr || key[0] == '\0') {
    put_text(out, kEmptyKey);
    return -1;
  }
  const StepReader reader;
  const Start start = start_later(reader.ok(), kReadOpenFailed);
  if (start.stop) return report(*start.stop, out);
  // The HSM's answer is a record; its second field holds the 16 bytes.
  const std::string_view record(key, strnlen(key, 1024));
  Session s(reader.handle(), start.iface);
  if (is2 == 0)
    if (auto f = authenticate_terminal(s, external_authenticate(0x0A, key_bytes(field(record, 2), kKeyDigits))))
      return report(*f, out);
  ReadPlan plan;
  plan.r2 = {Test::Negative, {-1, "指令执行错误05"}};
  plan.r8 = {Test::Negative, {-1, "指令执行错误06"}};
  plan.r10 = {Test::Negative, {KORVAN_E_OPEN, nullptr, "EF06  00b2020420"}};
  if (auto f = s.run(identity_rows(plan.r2))) return report(*f, out);
  if (auto f = read_personal(s, plan)) return report(*f, out);
  s.record[kResetInfo] = global_text(cATR);
  s.record[kPsamNo] = kNoPsamNumber;
  s.record[kPsamCode] = serial_number(reader.handle());
  put_text(out, join(s.record, {kAreaCode, kSsn, kCardNo, kIcNo, kName, kResetInfo, kVer, kDate, kTerm, kPsamNo,
                           kPsamCode}));
  return 0;
}

// ---------------------------------------------------------------- the PIN reload

constexpr char kReloadOpenFailed[] = "读卡器连接错误";

// The card status asked after the contact cold reset; without a contact
// card the contactless one, Type A set first.
const Search kReloadSearch{{Iface::Contact, Status::After}, Attempt{Iface::Contactless, Status::None, true, true}};

// The algorithm code: "03" for a version "3.00" card, "01" for any other.
bool third_generation() { return global_text(c306) == "3.00"; }
const char* reload_code() { return third_generation() ? "03" : "01"; }

long reload_step1(char* out) {
  const OwnedReader reader;
  const Start start = start_first(reader.ok(), reader.handle(), kReloadSearch, kReloadOpenFailed);
  if (start.stop) return report(*start.stop, out);
  const bool contact = start.iface == Iface::Contact;
  Session s(reader.handle(), start.iface);
  if (!contact) {
    s.take_reset(start.reset);
    set_global_text(cATR, s.record[kResetInfo]);
  }
  ctrbhs = contact ? 1 : 2;
  const char* unsupported = contact ? "接触-不支持该命令" : "非接触-不支持该命令";
  const Row rows[] = {
      {&steps::kSelectApp, {Test::NonZero, {-13, unsupported}}},
      {&steps::kSelectEf05ById, {Test::NonZero, {-13, unsupported}}},
      {&steps::kRecord03, {Test::Negative, {-13, unsupported}}},
  };
  if (auto f = s.run(rows)) return report(*f, out);
  set_global_text(c306, s.record[kVer]);
  s.send(steps::kGetChallengeHex);
  put_text(out, std::string(reload_code()) + "|0090|" + s.text(0, 16) + "|" + kFixedData + "|");
  return 0;
}

// How a failed PIN entry of the reload is reported.
Failure entry_failure(long result) {
  switch (result) {
    case KORVAN_E_OPEN:
      return {KORVAN_E_OPEN, "键盘连接错误"};
    case -3:
    case -33:
      return {-31, "用户取消密码输入"};
    case -2:
    case -32:
      return {-32, "密码输入操作超时"};
    default:
      // Any other failure of the pad: no PIN was entered, so the reload
      // does not go on (with an empty PIN).
      return {-51, ""};
  }
}

constexpr unsigned char kReloadTimeout = 30;
constexpr unsigned char kReloadPrompts[] = {kPromptNew, kPromptNewAgain};

long reload_step2(const char* key, char* out) {
  if (key == nullptr || key[0] == '\0') {
    put_text(out, kEmptyKey);
    return -1;
  }
  {
    // The reader is opened to see it is there, and closed for the PIN pad:
    // the two share the one current connection.
    const OwnedReader reader;
    if (auto f = opened(reader.ok(), kReloadOpenFailed)) return report(*f, out);
  }
  Entry entries[std::size(kReloadPrompts)];
  if (const int failed = enter_pins(kReloadTimeout, kReloadPrompts, entries); failed >= 0)
    return report(entry_failure(entries[failed].result), out);
  if (entries[0].buffer.text() != entries[1].buffer.text()) {
    put_text(out, "两次输入密码不一致");
    return -34;
  }

  const OwnedReader reader;
  const Start start = start_later(reader.ok(), kReloadOpenFailed);
  if (start.stop) return report(*start.stop, out);
  Session s(reader.handle(), start.iface);
  const std::string_view hsm(key, strnlen(key, kKeyDigits));
  if (auto f = authenticate_terminal(s, external_authenticate(0x06, key_bytes(hsm, kKeyDigits))))
    return report(*f, out);
  if (auto f = Session::judge({Test::Negative, {-1, "指令执行错误05"}}, s.send(steps::kGetChallengeHex)))
    return report(*f, out);
  // The header of the PIN-reload command the HSM is to build: 84 24 00 01
  // with the length of its secured data. The new PIN leaves the library
  // here and nowhere else.
  const std::string challenge = s.text(0, 16);
  const std::string_view parts[] = {reload_code(), "|0173|", challenge,
                                    third_generation() ? "|8424000114|" : "|842400010C|",
                                    entries[0].buffer.text(), "|"};
  Secret<128> text;
  std::size_t at = 0;
  for (std::string_view p : parts) {
    const std::size_t n = std::min(p.size(), text.size() - 1 - at);
    std::memcpy(text.data() + at, p.data(), n);
    at += n;
  }
  put_text(out, text.text());
  return 0;
}

long reload_step3(const char* key, char* out) {
  const Bytes apdu = hex_pairs(key ? std::string_view(key) : std::string_view());
  const OwnedReader reader;
  const Start start = start_later(reader.ok(), kReloadOpenFailed);
  if (start.stop) return report(*start.stop, out);
  Session s(reader.handle(), start.iface);
  Bytes answer;
  const long n = s.send_apdu(Target::Card, apdu, answer);
  if (auto f = Session::judge({Test::Negative, {-1}}, n)) return report(*f, out);
  if (auto f = Session::judge({Test::Refused, {-1, "重置失败"}}, n, &answer)) return report(*f, out);
  return 0;
}

}  // namespace

}  // namespace korvan::pin

using namespace korvan::pin;

extern "C" KORVAN_API long iReadCardBas_HSM_Step1(int /*iType*/, char* pOutInfo) {
  return korvan::guarded([&] { return read_step1(pOutInfo); });
}

extern "C" KORVAN_API long iReadCardBas_HSM_Step2(char* pKey, char* pOutInfo) {
  return korvan::guarded([&] { return read_step2(pKey, pOutInfo); });
}

extern "C" KORVAN_API long iReloadPIN_HSM_Step1(int /*iType*/, char* /*pCardInfo*/, char* pOutInfo) {
  return korvan::guarded([&] { return reload_step1(pOutInfo); });
}

extern "C" KORVAN_API long iReloadPIN_HSM_Step2(char* pKey, char* pOutInfo) {
  return korvan::guarded([&] { return reload_step2(pKey, pOutInfo); });
}

extern "C" KORVAN_API long iReloadPIN_HSM_Step3(char* pKey, char* pOutInfo) {
  return korvan::guarded([&] { return reload_step3(pKey, pOutInfo); });
}
