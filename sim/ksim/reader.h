// The simulated reader, written from the firmware side: it receives 32-byte
// feature reports, joins report runs into messages, checks each message as
// the firmware does (marker, header, length field, check byte, the reports
// it took) and hands it to the command handler registered for its code.
// Replies are queued as reports for the host to read with GET_REPORT.
//
// The firmware is a strict witness: every frame a real firmware would refuse
// and every reply report the host leaves unread or reads twice is recorded
// as a violation, with the reason, the device and the time, while the host
// gets the device's own answer (status 0x01 for a refused frame, 0x02 for an
// unknown command, the last report again when it reads past a reply).
//
// Nothing here is shared with the library: this file has its own frame
// parser and reply builders, so a misreading on either side shows up as a
// failing test.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

namespace ksim {

using Bytes = std::vector<std::uint8_t>;
using Report = std::array<std::uint8_t, 32>;

class Reader;

// Status bytes the firmware answers on malformed input.
constexpr std::uint8_t kStatusBadFrame = 0x01;
constexpr std::uint8_t kStatusUnknownCommand = 0x02;
constexpr std::uint8_t kStatusBusy = 0x16;

// One command as the firmware decoded it.
struct Request {
  std::uint8_t code = 0;
  std::uint16_t n = 0;    // the length field as sent
  Bytes params;           // bytes between the code and the check byte
  Bytes message;          // the whole joined message, marker included
  std::size_t reports = 0;  // how many reports it arrived in
};

// What the firmware answers.
struct Response {
  enum class Layout {
    Standard,   // 02 02 status len data...  (run: 82 02 status len-lo len-hi, 27 data, then 31 per report)
    FromByte4,  // 02 02 status count data... (data from byte 4)
    Raw,        // `raw` reports exactly as given
    None,       // no reply at all
  };
  std::uint8_t status = 0;
  Bytes data;
  Layout layout = Layout::Standard;
  std::vector<Report> raw;
  int busy = 0;  // busy (0x16) reports the host reads before the answer
  // How many times the host may read the last report again: a command whose
  // protocol reads its answer twice (the serial number) says 1. Any other
  // read past the end of a reply is a violation.
  int rereads = 0;
  // Why the firmware refuses the frame. Not empty: the answer goes out as it
  // is and the reason is recorded as a violation ("name: reason").
  std::string refusal;

  static Response ok(Bytes d = {}) { Response r; r.data = std::move(d); return r; }
  static Response error(std::uint8_t st) { Response r; r.status = st; return r; }
  static Response from_byte4(Bytes d) { Response r; r.data = std::move(d); r.layout = Layout::FromByte4; return r; }
  static Response raw_reports(std::vector<Report> reps) { Response r; r.raw = std::move(reps); r.layout = Layout::Raw; return r; }
  static Response none() { Response r; r.layout = Layout::None; return r; }
  // A refused frame: `answer` goes out (by default status 0x01) and `why`
  // is recorded. Every frame fault a handler finds takes this one path.
  static Response refused(std::string why, Response answer = error(kStatusBadFrame)) {
    answer.refusal = std::move(why);
    return answer;
  }
};

// The parameter-count check most handlers start with: a refusal (answered
// with `answer`) when the command did not carry exactly `count` bytes after
// its code.
std::optional<Response> expect_params(const Request& q, std::size_t count,
                                      Response answer = Response::error(kStatusBadFrame));

// How the firmware reads a command's frame, and who handles it.
struct CommandDef {
  std::string name;
  // The length field the command is always sent with, when the firmware
  // knows it as a value rather than as the count of code and parameters:
  // the device version (10 46), antenna select, contact status and power
  // off and the ISO 15693 commands go with N = 1 whatever follows the code,
  // the PIN collection command with N = 3 before its code and three
  // parameters. -1: N counts
  // the code and its parameters, whatever they are.
  int declared_n = -1;
  // With declared_n: how many parameter bytes follow the code (-1: as many
  // as N counts after the code).
  int params = -1;
  // For commands whose parameter length depends on their content (given the
  // bytes after the code, return how many belong to the command).
  std::function<std::size_t(const Bytes& after_code, const Request& req)> param_len = nullptr;
  int check_from = 1;
  // Zero bytes the host counts into the message after the check byte (the
  // plain contact exchange sends one). When they spill into a report of
  // their own, that report still belongs to the message; any other report
  // beyond the check byte is stray padding.
  int trailing_zeros = 0;
  // For a code that several modules handle (the stop-waiting command of the
  // PIN pad and the magnetic head): whether this module takes the command
  // in the reader's present state, such as its own wait running. See
  // Reader::on.
  std::function<bool(const Reader&)> takes = nullptr;
  std::function<Response(Reader&, const Request&)> handle = nullptr;
  std::string module = {};  // set by Reader::on: the module that registered it
};

// A route for a shared command code: the module takes the command while its
// own wait runs.
std::function<bool(const Reader&)> while_waiting(std::string module);

// A module that frames its messages in a format of its own (the barcode
// scanner's 94 49 FE ... frames) gets every report whose byte 0 is its
// marker, whole, instead of the core refusing it. It joins and checks its
// own runs; when a message is complete it returns the answer in its own
// format (Response::raw_reports), until then nothing. Refusals take the
// same path as everywhere (Response::refused, recorded with `name`).
struct Framing {
  std::string name;  // the format's name in the record ("scanner frame")
  std::function<std::optional<Response>(Reader&, const Report&)> report = nullptr;
  std::string module = {};  // set by Reader::on_marker
};

// A wait for something outside the host: keys pressed one by one, a card
// swiped, a code scanned. A handler starts it (Reader::begin_wait) and
// usually answers nothing itself; from then on every GET_REPORT that finds
// no reply queued polls the wait with the device's time. An answer ends the
// wait and is the reply; until then the host reads `busy`, a fresh report
// each time (in the module's own format where it has one). A stop command
// that reaches the waiting module ends the wait early (Reader::end_wait).
struct Wait {
  std::string what = {};    // what is awaited ("PIN entry"), for the record
  std::string module = {};  // the waiting module (default: the one whose command started it)
  std::function<std::optional<Response>(Reader&, std::uint64_t now_us)> poll = nullptr;
  Report busy = busy_report();
  // 02 02 16 00 ...: the reader's own busy report.
  static Report busy_report();
};

// A protocol violation the firmware saw.
struct Violation {
  std::string device;       // which device, e.g. "422f:4771"
  std::uint64_t at_us = 0;  // device time
  std::string what;
  // The aftermath of a transfer fault the bus injected, not the host's
  // doing: a report run broken by a report that never reached the reader, or
  // reply reports left unread after a read that failed, was cut short or was
  // answered by the hostile reader instead.
  bool after_fault = false;
};
// "[0.001234 s 422f:4771] what"
std::string to_string(const Violation& v);

struct Module;

class Reader {
 public:
  // A reader with the modules a card reader carries by default.
  Reader();
  // A reader with exactly these modules (by registered name). An unknown
  // name, or a code two modules register without saying how to route it,
  // throws std::logic_error: the firmware does not start.
  explicit Reader(const std::vector<std::string>& modules);

  // ---- extension points for modules
  // Registers the handler of a command code. A code that another module has
  // registered already is shared: each registration must say with `takes`
  // when it takes the command, and the reader routes each command by that,
  // never by the order of registration; without it the firmware does not
  // start (std::logic_error).
  void on(std::uint8_t code, CommandDef def);
  // Routes every report whose byte 0 is `marker` to a module's own framing.
  // One module per marker; the reader's own markers 02 and 82 are not
  // available (std::logic_error).
  void on_marker(std::uint8_t marker, Framing f);
  // Replaces every handler of a code (a test that scripts the answer).
  void replace(std::uint8_t code, CommandDef def);
  bool handles(std::uint8_t code) const { return commands_.count(code) != 0; }
  // The modules this reader was built with.
  const std::vector<std::string>& modules() const { return modules_; }
  bool has_module(const std::string& name) const;
  // Installs one module (install_modules calls it for each).
  void install(const Module& m);
  // Module state, one object per type, created on first use.
  template <class T>
  T& ext() {
    auto it = ext_.find(std::type_index(typeid(T)));
    if (it == ext_.end()) it = ext_.emplace(std::type_index(typeid(T)), std::make_shared<T>()).first;
    return *std::static_pointer_cast<T>(it->second);
  }

  // ---- waits
  void begin_wait(Wait w);
  void end_wait() { wait_.reset(); }
  bool waiting() const { return wait_.has_value(); }
  // The module whose wait runs ("" when none): what shared codes route by.
  std::string waiting_module() const { return wait_ ? wait_->module : std::string(); }

  // ---- clock and witness
  std::uint64_t now() const { return clock ? clock() : 0; }
  // Records a violation with this reader's label and time. Handlers that
  // refuse a frame return Response::refused instead.
  void violation(const std::string& what);
  // Called by the bus when it injects a transfer fault on this device: a
  // SET_REPORT the reader never sees (`write`) or a GET_REPORT that fails,
  // is cut short or gets a hostile answer.
  void note_fault(bool write) { (write ? write_fault_ : read_fault_) = true; }

  // ---- transport (called by the USB front ends)
  // A SET_REPORT of `len` bytes (the host always sends 32).
  void set_report(const std::uint8_t* data, std::size_t len);
  // A GET_REPORT: fills 32 bytes and returns true, or returns false when the
  // reader has nothing to say (the transfer then times out).
  bool get_report(Report& out);
  // Firmware reset (USB reset): drops half-received messages, queued replies
  // and the wait.
  void reset();

  // ---- device identity and state
  std::string label = "reader";
  std::function<std::uint64_t()> clock;                // device time in microseconds
  std::function<void(const Violation&)> on_violation;  // told of each one as it is recorded
  std::string version = "KORVAN-R1 V2.31 2026-09-18";
  std::string serial = "KV2026120100042";
  std::vector<std::uint8_t> beeps;  // beep times, in order
  int antenna = -1;                 // last antenna type selected

  // ---- behaviour switches for tests
  int busy_before_reply = 0;  // extra busy reports before every reply
  bool stay_busy = false;     // answer busy for ever

  // Protocol violations seen (bad header, bad check, unknown command...).
  std::vector<Violation> violations;
  // Every message the firmware accepted, in order.
  std::vector<Request> requests;

 private:
  // A new message begins or the firmware resets (`event`): the last reply
  // goes, and what the host left unread of it is recorded.
  void leave_reply(const std::string& event);
  bool reply_left_unread() const;
  void dispatch(Bytes msg, std::size_t reports);
  // Queues the answer to `who` (the command's name).
  void queue(const Response& r, const std::string& who);

  // The handler for a command in the reader's present state, or nullptr
  // with the reason in `why`.
  const CommandDef* route(std::uint8_t code, std::string& why) const;

  std::map<std::uint8_t, std::vector<CommandDef>> commands_;
  std::map<std::uint8_t, Framing> framings_;
  std::vector<std::string> modules_;
  std::string installing_;  // the module whose install is running
  std::string handling_;    // the module whose handler is running
  std::optional<Wait> wait_;
  std::map<std::type_index, std::shared_ptr<void>> ext_;
  Bytes partial_;
  std::size_t partial_reports_ = 0;
  std::deque<Report> out_;      // reply reports not read yet
  std::size_t reply_reports_ = 0;  // how many the reply had
  std::string reply_to_;           // the command it answers
  Report current_{};
  bool has_current_ = false;
  int rereads_left_ = 0;
  bool past_end_noted_ = false;  // one violation per reply for reading past its end
  int busy_pending_ = 0;
  bool gave_busy_ = false;  // the last report read was a busy one
  // Injected faults whose aftermath is still to come: a write fault excuses
  // the frame faults of the next message, a read fault the reports the
  // host leaves unread of the reply.
  bool write_fault_ = false;
  bool read_fault_ = false;
  bool broken_run_ = false;  // the message being handled lost a report to a write fault
  void violation(const std::string& what, bool after_fault);
};

// Standard reply reports for data (as the firmware lays them out).
std::vector<Report> standard_reports(std::uint8_t status, const Bytes& data);

// Hex helpers for tests and profiles.
std::string hex(const std::uint8_t* p, std::size_t n, const char* sep = " ");
inline std::string hex(const Bytes& b, const char* sep = " ") { return hex(b.data(), b.size(), sep); }
inline std::string hex(const Report& r, const char* sep = " ") { return hex(r.data(), r.size(), sep); }
Bytes unhex(const std::string& s);

}  // namespace ksim
