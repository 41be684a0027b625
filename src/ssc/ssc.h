// Social security card internals: the card's channels per interface, the
// card record, the reset data, the read steps and the terminal
// authentication through the PSAM, shared by the read entry points and by
// the PIN and host-security-module operations.
//
// The procedure is written once. What differs between entry points (which
// steps run, how each result is judged, which code and message a failure
// gives) is data: rows of (step, check) and a plan for the standard read.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/link.h"

namespace korvan::ssc {

// ---------------------------------------------------------------- the card record

// The items of a read, in the order of the card record text, and the sex
// that the alternative application and the diagnostic read add.
enum Item : int {
  kAreaCode,
  kSsn,
  kCardNo,
  kIcNo,
  kName,
  kResetInfo,
  kVer,
  kDate,
  kTerm,
  kPsamNo,
  kPsamCode,
  kJsNo,
  kSex,
  kBlank,  // a field that is always empty
  kItemCount
};

struct Record {
  std::array<std::string, kItemCount> items;
  std::string& operator[](Item i) { return items[static_cast<std::size_t>(i)]; }
  const std::string& operator[](Item i) const { return items[static_cast<std::size_t>(i)]; }
};

// The fields of a record text, each followed by "|" (the last one too when
// `closed`).
std::string join(const Record& r, std::initializer_list<Item> fields, bool closed = true);
// The twelve-field card record of the standard read.
std::string card_record(const Record& r);
// The thirteen-field record of the alternative application.
std::string alternative_record(const Record& r);

// Field `n` (counted from 1) of a "|"-separated record: the bytes between the
// (n-1)-th and the n-th separator. Every "|" separates: the record's texts
// are UTF-8 or GB2312, whose multi-byte characters never contain the byte
// "|". Empty when the record has fewer than n separators (or n < 1).
std::string_view field(std::string_view record, int n);

// ---------------------------------------------------------------- results

// How a step's result is judged.
enum class Test {
  None,      // never fails
  Negative,  // a negative result fails
  NonZero,   // any result but 0 fails
  Exchange,  // a result of 1000 or more (an exchange failure code or a status word) fails
  Refused,   // whole APDU: a failed exchange, or an answer whose SW1 is not 0x90
};

// Failure codes with a meaning of their own.
constexpr long kResultCode = LONG_MIN;  // the step's own result is the code
constexpr long kGoOn = LONG_MIN + 1;    // report (print) only; the read goes on

// A failure as the entry point reports it.
struct Failure {
  long code = 0;
  const char* message = nullptr;  // for the entry point's message buffer; null: none
  const char* printed = nullptr;  // printed with a line break; null: nothing
};

// How one step is judged and reported.
struct Check {
  Test test = Test::None;
  Failure fail{};
  const char* trace = nullptr;  // printf format printed with the result (and a line break) before the test
};

// A failed read: the failure with its final code.
using Stop = std::optional<Failure>;

// Prints what a failure prints (with a line break).
void print_line(const char* text);

// ---------------------------------------------------------------- channels

enum class Iface { Contact, Contactless };

// Where a command goes: the card on the session's interface, the PSAM in
// SAM slot 1 through the wide-slot exchange (ExcuteICCPSAM and its byte
// form), or the PSAM through the plain exchange (ExcutePSAM).
enum class Target { Card, Psam, PsamPlain };
enum class Form { Hex, Raw };

class Session;
// Takes items out of the response buffer after a command (whatever its result).
using Keep = void (*)(Session&, long result);

// One command of a card script.
struct Step {
  Target target;
  Form form;
  const char* cmd;
  Keep keep = nullptr;
};

// A step with its check; `announce` is printed (with a line break) before it is sent.
struct Row {
  const Step* step;
  Check check{};
  const char* announce = nullptr;
};

// The reset data a card search obtained: the power-on answer (contact ATR,
// TS first) or the contactless activation answer, zero-padded.
struct Reset {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t length = 0;
};

// One read on one interface of an open reader: the channels, the one
// response buffer every hex and byte form writes into (zeroed once, not
// between steps, so a failed step leaves the previous answer in place), the
// card diversifier and the record.
class Session {
 public:
  static constexpr std::size_t kBufferSize = 10240;

  Session(long handle, Iface iface);

  long handle() const { return handle_; }
  Iface iface() const { return iface_; }

  // Reset data: `resetinfo` is the 13 bytes from position 4 (contact) or 5
  // (contactless) as hex digits, the diversifier the last 8 of them.
  void take_reset(const Reset& r);
  // The whole ATR as `resetinfo` and its last 8 bytes as the diversifier.
  void take_whole_atr(const Reset& r);
  // The last 8 bytes of the power-on answer as the diversifier.
  void take_last8(const Reset& r);
  const std::array<std::uint8_t, 8>& diversifier() const { return diversifier_; }

  // Sends a step's command, keeps its items; returns the helper's result.
  long send(const Step& s);
  // Sends a command given as text through the hex or byte form.
  long send(Target t, Form f, const char* cmd);
  // Sends a whole APDU; the answer (data and status word) into `answer`.
  // Returns its length or a negative code.
  long send_apdu(Target t, ByteView apdu, Bytes& answer);

  // Runs rows in order; the first failing check ends the run.
  Stop run(std::span<const Row> rows);
  // Judges a result by a check: prints what it prints, returns the failure.
  // `answer` is the answer of a whole APDU (for Test::Refused).
  static Stop judge(const Check& c, long result, const Bytes* answer = nullptr);

  // The response buffer: `count` characters from `from`, up to the first zero.
  std::string text(std::size_t from, std::size_t count) const;
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(buf_.data()); }
  void clear_buffer();

  Record record;

 private:
  char* out() { return buf_.data(); }

  long handle_;
  Iface iface_;
  std::vector<char> buf_;
  std::array<std::uint8_t, 8> diversifier_{};
};

// ---------------------------------------------------------------- steps

// The commands of the social security application, the alternative
// application and the PSAM, with the items each answer gives.
namespace steps {
extern const Step kSelectApp;     // R1
extern const Step kSelectEf05;    // R2
extern const Step kRecord01;      // R3: areacode, icno
extern const Step kRecord03;      // R4: ver
extern const Step kRecord05;      // R5: date
extern const Step kRecord06;      // R6: term
extern const Step kRecord07;      // R7: cardno
extern const Step kSelectEf06;    // R8
extern const Step kRecord08;      // R9: ssn
extern const Step kRecord02;      // R10: name
extern const Step kSelectEf0d;    // R11
extern const Step kRecordEa;      // R11: jsno
extern const Step kGetChallenge;  // raw, the challenge in buffer bytes 0..7
// Hex form: the challenge is the first 16 characters of the answer text.
extern const Step kGetChallengeHex;
// EF05 selected by file identifier (P1 00) and its record 01 by record
// identifier (P2 00): areacode, icno.
extern const Step kSelectEf05ById;
extern const Step kRecord01ById;
}  // namespace steps

// The name rule: the GB2312 hex text of a record answer (tag and length
// first) up to the first "00" pair, four digits a character, at most 16
// characters, each as its three-byte UTF-8 form.
std::string decode_name(std::string_view hex);
// Items the steps take: from a hex answer (characters) and a raw one (bytes).
void keep_name(Session& s, long result);

// ---------------------------------------------------------------- the procedure

// Checks of the terminal authentication per entry point; defaults are the
// standard read's.
struct AuthPlan {
  Check t1{Test::Negative, {-2201, "无PSAM卡"}};                      // PSAM power-on
  Check t2{Test::NonZero, {-2203, "PSAM卡不支持SM4算法或SSSE算法"}};  // PSAM application
  Target select_via = Target::Psam;                                   // channel of T2, T7 and T10
  bool psam_files = true;                                             // T3 to T6
  Check t7{Test::NonZero, {-4}};                                      // second PSAM application
  Check t9{};                                                         // form A
  bool t10_le = false;                                                // T10 carries Le 10
  Check t12{};                                                        // second GET CHALLENGE
  Check t13{};  // form B (when not judged here: form C follows a refusal)
  bool form_c = true;
  Check form_c_check{};                 // form C
  Check t14{};                          // 80 FA encryption, byte form
  Check t15{Test::Negative, {-1}};      // EXTERNAL AUTHENTICATE exchange
  Failure refused{-1, "外部认证失败"};  // EXTERNAL AUTHENTICATE answered with SW1 other than 90
  const char* success = nullptr;        // printed after a successful authentication
};

// The standard read's checks and messages per entry point and path.
struct ReadPlan {
  Check r2, r8, r10;
  Test r11 = Test::Negative;  // record EA: a failing result empties jsno
  AuthPlan auth;
  bool alternative = false;  // R1 not 0 reads the alternative application
  Check v1{Test::NonZero, {-1, "卡复位失败"}};
};

// The checks of R2, R8 and R10 by the interface's tests with the given
// messages: on the contact interface a negative result fails, on the
// contactless one any non-zero result; R10 prints "EF06  00b2020420" and
// gives -11. The authentication checks are the standard read's.
ReadPlan standard_plan(Iface iface, const char* r2_message, const char* r8_message);

// R2 to R7: select EF05, judged by `r2`, then records 01, 03, 05, 06 and 07,
// whose results are not judged.
std::array<Row, 6> identity_rows(const Check& r2);
// R1 to R11 with the terminal authentication for a version "3.00" card, or
// the alternative application when the plan allows it and R1 fails.
// `alternative` tells which application was read.
Stop read_card(Session& s, const ReadPlan& plan, bool* alternative = nullptr);
// R8 to R11 (the personal file and EF0D), with the plan's checks.
Stop read_personal(Session& s, const ReadPlan& plan);
// The terminal authentication alone (steps T1 to T15); psamno on success.
Stop authenticate(Session& s, const AuthPlan& plan);
// INTERNAL (INS 88) or EXTERNAL (INS 82) AUTHENTICATE as a whole APDU:
// 00 INS 00 P2 10, eight bytes, then 01 02 .. 08.
Bytes authenticate_apdu(std::uint8_t ins, std::uint8_t p2, const std::uint8_t* first8);
// The alternative application (V1 to V3).
Stop read_alternative(Session& s, const Check& v1);

// ---------------------------------------------------------------- finding the card

// Contact cold reset of the user slot; the result of ICC_Reader_pre_PowerOn.
long power_contact(long handle, Reset& reset);
// ISO 14443 Type A activation: set Type A (when `set_type_a`), request,
// anticollision, select, power-on Type A. With `checked` each of the first
// steps must give 0; the power-on must not be negative. True when activated.
bool activate_contactless(long handle, bool set_type_a, bool checked, Reset& reset);

// Which interface a search found.
struct Found {
  Iface iface;
  Reset reset;
};

// How a search asks the user slot for its card status
// (ICC_Reader_GetStatus with slot 1) around the contact cold reset.
enum class Status {
  None,     // not asked; a negative power-on result means no card
  Before,   // asked first, its result not used; the power-on decides
  After,    // asked after the power-on, its result not used; the power-on decides
  Decides,  // asked first: -2 means no card; otherwise the power-on follows and its result is not used
};
// One interface a search tries.
struct Attempt {
  Iface iface;
  Status status = Status::None;  // contact
  bool set_type_a = false;       // contactless: set Type A first
  bool checked = true;           // contactless: request, anticollision and select must each give 0
};
// The interfaces a search tries, in order.
struct Search {
  Attempt first;
  std::optional<Attempt> second;
};
std::optional<Found> find_card(long handle, const Search& search);
// The search of the standard read for `iType` 1 to 4 (nothing for any other).
std::optional<Found> find_card(long handle, int iType);

// The reader's serial number (Dev_ReadXuliehao) as text.
std::string serial_number(long handle);

}  // namespace korvan::ssc
