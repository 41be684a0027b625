// Reader link internals: reports, the command-frame builder, bounded reply
// views and long messages. Every subsystem builds its frames here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "korvan.h"

namespace korvan {

constexpr std::size_t kReportSize = 32;
using Report = std::array<std::uint8_t, kReportSize>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Markers in byte 0 of every report.
constexpr std::uint8_t kMarkLast = 0x02;  // only or last report of a message
constexpr std::uint8_t kMarkMore = 0x82;  // more reports of this message follow
constexpr std::uint8_t kStatusBusy = 0x16;

// The reader answers "busy" while it works; it is polled every 2 ms. Card
// operations may legitimately keep it busy for tens of seconds (on-card key
// generation), so the wait is bounded by time, generously: a reader still
// busy 120 s after the first busy answer, measured on the monotonic clock,
// is taken as broken and the wait ends with KORVAN_E_BUSY_TIMEOUT.
constexpr unsigned kBusyPollMicros = 2000;
constexpr std::int64_t kBusyLimitMicros = 120'000'000;

// ---------------------------------------------------------------- frames
//
// Request frame: 02 08 00 N-lo N-hi code params... check
// N counts the command code and its parameters. The check byte is the XOR of
// everything after the marker up to the last data byte. A few commands are
// sent with an N smaller than what follows the code, and three start the
// check at byte 2 (leaving out the leading 0x08); the builder takes both as
// options so every command states exactly what it sends.
class Frame {
 public:
  explicit Frame(std::uint8_t code) { body_.push_back(code); }

  Frame& u8(std::uint8_t b) { body_.push_back(b); return *this; }
  Frame& bytes(ByteView v) {
    for (std::uint8_t b : v) body_.push_back(b);
    return *this;
  }
  Frame& bytes(const std::uint8_t* p, std::size_t n) { return bytes(ByteView(p, n)); }
  // Send this N instead of the real count of code + parameters.
  Frame& declared_n(std::uint16_t n) { declared_n_ = n; has_declared_n_ = true; return *this; }
  // Compute the check byte from byte 2 instead of byte 1.
  Frame& check_from_byte2() { check_from_ = 2; return *this; }

  // Bytes from the code up to the last data byte.
  std::size_t body_size() const { return body_.size(); }
  // True when code + parameters are too many for the 16-bit N field.
  bool too_long() const { return body_.size() > 0xFFFF; }

  // The whole message: marker 0x02, header, body, check byte.
  Bytes build() const;
  // The message as one zero-padded report; only valid when build().size() <= 32.
  Report report() const;

 private:
  Bytes body_;
  std::uint16_t declared_n_ = 0;
  bool has_declared_n_ = false;
  int check_from_ = 1;
};

// XOR of msg[from .. to) (the check byte rule).
std::uint8_t xor_check(ByteView msg, std::size_t from, std::size_t to);

// ---------------------------------------------------------------- replies
//
// One report as read, with the result of the transfer. A failed or short
// transfer leaves zeros where nothing arrived.
struct Reply {
  Report bytes{};
  int result = 0;  // libusb result of the GET_REPORT transfer

  std::uint8_t marker() const { return bytes[0]; }
  std::uint8_t b1() const { return bytes[1]; }
  std::uint8_t status() const { return bytes[2]; }
  std::uint8_t len8() const { return bytes[3]; }
  std::uint16_t len16() const { return static_cast<std::uint16_t>(bytes[3] | (bytes[4] << 8)); }
  bool header_ok() const { return bytes[0] == kMarkLast && bytes[1] == 0x02; }

  // The data of a single-report reply: `count` bytes announced from `offset`.
  // Only bytes that are inside the report are real; the view stops there.
  ByteView data(std::size_t offset, std::size_t count) const;
  // Copy `count` announced bytes from `offset` into dst (capacity cap): real
  // bytes first, then zeros for announced bytes past the end of the report
  // (a reply announcing more than one report holds reads as zeros there),
  // never more than cap. Returns the number of bytes written.
  std::size_t copy_data(std::size_t offset, std::size_t count, std::uint8_t* dst, std::size_t cap) const;
};

// Write one report (HidD_SetFeature); returns libusb's result.
int send_report(long handle, const Report& r);
// Write a frame that fits one report.
int send_frame(long handle, const Frame& f);
// Read one report through devh (HidD_GetFeature).
Reply read_report(long handle);
// Every single-report command: send a short frame, then read the report that
// answers it into r (`reads` times, keeping the last: the serial number is
// judged on its second read). A feature report reads back the reader's last
// reply until a new command arrives, so a frame the reader never got is not
// followed by reads: that would take the answer to the previous command for
// this one's. Returns 0, or KORVAN_E_TRANSFER when the frame did not go out
// (r is then a zeroed report); every command that cannot go out reports
// that code unless its own contract fixes another. A read that fails leaves
// r zeroed with r.result <= 0, for the caller to judge.
int transact(long handle, const Frame& f, Reply& r, int reads = 1);

// ---------------------------------------------------------------- long messages
//
// Send a message (a whole frame, any length) as a report run. Does not touch
// the caller's bytes. Returns 0 or KORVAN_E_TRANSFER.
int put_msg(long handle, ByteView msg);
// Build and send a frame of any length; KORVAN_E_FRAME_TOO_LONG when its body
// does not fit the 16-bit N.
int put_frame(long handle, const Frame& f);

// Where reply data goes: writes what fits in cap bytes, counts everything,
// so a caller can tell an answer that did not fit from one that did.
class Sink {
 public:
  Sink(std::uint8_t* out, std::size_t cap) : out_(out), cap_(cap) {}
  void put(ByteView v) {
    const std::size_t room = got_ < cap_ ? cap_ - got_ : 0;
    const std::size_t n = room < v.size() ? room : v.size();
    for (std::size_t i = 0; i < n; ++i) out_[got_ + i] = v[i];
    got_ += v.size();
  }
  // Announced bytes that a single report could not carry read as zeros.
  void pad_to(std::size_t n) {
    for (; got_ < n; ++got_)
      if (got_ < cap_) out_[got_] = 0;
  }
  std::size_t size() const { return got_; }
  bool overflowed() const { return got_ > cap_; }

 private:
  std::uint8_t* out_;
  std::size_t cap_;
  std::size_t got_ = 0;
};

// Data bytes after the marker of every report of a run but the first.
constexpr std::size_t kRunDataPerReport = kReportSize - 1;

// Where the data of a reply sits and how its report runs end. The first
// report of a reply holds its data from `data_at`; the announced length
// (byte 3 in a single report, bytes 3-4 in the first report of a run) counts
// `counted_header` protocol bytes in front of the data. With
// `closing_report`, a run whose first report held everything still ends with
// one more report, which is read and ignored.
struct ReplyShape {
  std::size_t data_at;
  std::size_t counted_header;
  bool closing_report;
};
// Long messages (GetUsbMsg) and the device version.
constexpr ReplyShape kLongReply{5, 0, true};
// The wide-slot contact exchange.
constexpr ReplyShape kWideReply{5, 0, false};
// The contactless APDU exchange: two protocol bytes (the second is the card
// block's control byte) before the response.
constexpr ReplyShape kContactlessReply{7, 2, false};

// Takes the data of a reply whose first report has been read and judged
// (status 0). Marker 0x02: the whole reply is in this report; announced
// bytes past its end read as zeros. Marker 0x82: a run; the further reports
// carry 31 data bytes after their marker, and every one of them is read off
// the reader even when the sink is full, so the link stays in step.
// Returns 0 with *length set to the data length (what the sink was offered);
// KORVAN_E_HEADER for any other marker or a length shorter than the counted
// header (nothing taken, *length 0); KORVAN_E_TRANSFER when a further report
// could not be read.
int take_reply(long handle, const Reply& first, const ReplyShape& shape, Sink& sink, std::size_t* length);

// Receive one reply of any length into buf (capacity cap).
// Returns 0 with *len set to the announced data length; the first *len bytes
// of buf hold the data (zero-padded past a single report's end).
// KORVAN_E_TRANSFER a transfer failed or moved nothing; KORVAN_E_BUSY_TIMEOUT;
// KORVAN_E_STATUS (reader status in *status when given); KORVAN_E_HEADER
// unknown marker (*len 0); KORVAN_E_REPLY_TOO_LONG the announced length exceeds
// cap: the whole run has been read off the reader, buf holds the first cap
// bytes, *len the announced length.
int get_msg(long handle, std::uint8_t* buf, std::size_t cap, std::size_t* len,
            std::uint8_t* status = nullptr);

// Poll while the reader answers busy, starting from `first` (already read).
// Returns 0 when a non-busy report is in `r`, or KORVAN_E_BUSY_TIMEOUT.
int wait_not_busy(long handle, Reply& r);

// Upper-case hexadecimal digits, by value.
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
// Upper-case hexadecimal text of bytes, the form every text output uses.
std::string hex_upper(ByteView bytes);
// The same written to out (2 * size + 1 bytes) with a terminating NUL.
void put_hex(ByteView bytes, char* out);

// Value of a hexadecimal digit: '0'..'9', 'A'..'F' and 'a'..'f' give 0..15,
// every other character kNotHexDigit (the value the exported digit
// functions give it).
constexpr int kNotHexDigit = 1000;
inline constexpr std::array<std::int16_t, 256> kHexDigitValue = [] {
  std::array<std::int16_t, 256> t{};
  for (auto& v : t) v = kNotHexDigit;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int16_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int16_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int16_t>(c - 'a' + 10);
  return t;
}();
inline int hex_digit(char c) { return kHexDigitValue[static_cast<unsigned char>(c)]; }
// Bytes of a hex text by the card scripts' digit rule: each pair of
// characters gives (16 x first + second) mod 256 with hex_digit's values, so
// a character that is no hex digit counts as 1000 instead of being refused.
// A trailing odd character is ignored.
inline Bytes hex_pairs(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>((16 * hex_digit(text[i]) + hex_digit(text[i + 1])) & 0xFF));
  return out;
}

// Writes a text output: the characters of `text` and a terminating NUL
// (text.size() + 1 bytes; each output's size is stated in the header).
inline void put_text(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
}

// Runs the body of an exported function: nothing thrown (memory running out)
// may cross the C interface; it becomes `failure`.
template <class R, class Body>
R guarded(R failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}
// The same with KORVAN_E_LOCAL as the failure and the body's result type; a
// body without a result simply ends.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  if constexpr (std::is_void_v<R>) {
    try {
      body();
    } catch (...) {
    }
  } else {
    return guarded<R>(KORVAN_E_LOCAL, static_cast<Body&&>(body));
  }
}

// Whether `handle` is a connection the library opened and has not closed.
bool is_open(long handle);
// Handle check shared by every operation that takes a reader handle: zero,
// negative, never handed out or closed already. Such a handle never reaches
// libusb.
inline bool bad_handle(long h) { return !is_open(h); }

// A reader opened by a self-contained entry point with ICC_Reader_Open("USB1")
// (or another open, such as the keyboard-mode reader's) and closed with
// ICC_Reader_Close on every path out of the scope.
class OwnedReader {
 public:
  explicit OwnedReader(long (*open)(char* dev) = ICC_Reader_Open);
  ~OwnedReader();
  OwnedReader(const OwnedReader&) = delete;
  OwnedReader& operator=(const OwnedReader&) = delete;
  bool ok() const { return handle_ > 0; }
  long handle() const { return handle_; }
  long open_result() const { return handle_; }  // the handle, or open's negative code

 private:
  long handle_;
};

// Sleep helper (usleep) and the monotonic clock (clock_gettime with
// CLOCK_MONOTONIC), in microseconds; tests run them on the virtual reader's
// clock.
void pause_micros(unsigned micros);
std::int64_t monotonic_micros();

}  // namespace korvan
