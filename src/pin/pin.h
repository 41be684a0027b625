// Cardholder PIN services internals: the PIN pad's collection (start, poll,
// stop) with a bounded collection buffer, the cardholder's entries as the
// PIN operations ask for them, and buffers that hold PIN digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "link/link.h"

namespace korvan::pin {

// ---------------------------------------------------------------- the pad

// The pad's reply count is one byte: a PIN reply announces at most 255 bytes,
// the room the exported collection calls ask of their callers.
constexpr std::size_t kPadReplyMax = 255;
// The entry points collect into a work buffer of their own; whatever count
// the pad announces, no more than this is kept.
constexpr std::size_t kEntryBuffer = 100;

// Results of one look at the pad.
constexpr int kReadFailed = -1;   // a report could not be read
constexpr int kNotFinished = -2;  // still collecting (or, after the wait, timed out)
constexpr int kCancelled = -3;    // the cardholder pressed cancel
// Pad status of a cancelled entry.
constexpr std::uint8_t kStatusCancelled = 3;

// While the cardholder types the host looks at the pad every 200 ms against
// a budget of the caller's timeout in seconds.
constexpr unsigned kPollMicros = 200'000;
constexpr long kPollMillis = 200;
// Flag of the stop-waiting command when PIN entry timed out.
constexpr std::uint8_t kStopPinEntry = 1;

// ICC_PassGet, ICC_PassCheck and ICC_GetInputPass into `out` of `cap` bytes
// (the announced count in *rlen, what fits in out kept).
int pass_get(long handle, std::uint8_t* rlen, std::uint8_t time, std::uint8_t start, std::uint8_t stop,
             std::uint8_t* out, std::size_t cap);
int pass_check(long handle, std::uint8_t* rlen, std::uint8_t* out, std::size_t cap);
int get_input(long handle, std::uint8_t ctime, std::uint8_t* rlen, std::uint8_t start, std::uint8_t stop,
              std::uint8_t* out, std::size_t cap);

// The pad's prompt for the caller's prompt selector.
std::uint8_t prompt_type(unsigned char audiocmd);

// Prompt selectors of the PIN operations.
constexpr unsigned char kPromptVerify = 1;      // the PIN to verify
constexpr unsigned char kPromptNewAgain = 2;    // the new PIN again
constexpr unsigned char kPromptCurrent = 3;     // the current PIN
constexpr unsigned char kPromptNew = 4;         // the new PIN

// ---------------------------------------------------------------- PIN digits

// A buffer that may hold PIN digits: zeroed when made, wiped when it goes, so
// no PIN stays behind in memory the library leaves.
template <std::size_t N>
class Secret {
 public:
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }
  char* data() { return bytes_.data(); }
  const char* data() const { return bytes_.data(); }
  std::uint8_t* udata() { return reinterpret_cast<std::uint8_t*>(bytes_.data()); }
  static constexpr std::size_t size() { return N; }
  // The text up to the first zero (never past the buffer).
  std::string_view text() const { return std::string_view(bytes_.data(), strnlen(bytes_.data(), N)); }
  void wipe() { explicit_bzero(bytes_.data(), N); }

 private:
  std::array<char, N> bytes_{};
};

// ---------------------------------------------------------------- entries

// PIN buffers of the PIN operations: 128 bytes, zeroed before use.
using PinBuffer = Secret<128>;

// One cardholder entry through iReaderGetPass: its result and what it left
// in the buffer (six digits, or a message, or nothing).
struct Entry {
  long result = 0;
  PinBuffer buffer;
};

// Asks the cardholder for one PIN per prompt selector, in order, on the PIN
// pad (which the entry point opens and closes itself), each with `timeout`
// seconds. Stops at the first entry that fails. Returns the index of the
// failing entry, or -1 when every entry gave six digits.
int enter_pins(unsigned char timeout, std::span<const unsigned char> prompts, Entry* entries);

}  // namespace korvan::pin
