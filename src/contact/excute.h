// Hex-string APDU commands: the shared run (text to bytes, exchange, 61xx and
// 6Cxx completion) and the output forms. Each public member picks a channel,
// a working-buffer size and its failure codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "link/link.h"

namespace korvan::excute {

// One exchange on the member's channel: answer into out (capacity cap);
// returns its length or a code <= 0. An answer longer than cap must give a
// failure (never a partial answer).
using Channel = std::function<long(ByteView apdu, std::uint8_t* out, std::size_t cap)>;

// Working-buffer sizes: the largest answer each form keeps. The hex text of
// a 2,499-byte answer (4,998 digits and a NUL) fills the 5,000 characters
// callers provide; byte forms keep 300 bytes (298 of data).
constexpr std::size_t kHexAnswerCap = 2499;
constexpr std::size_t kAscAnswerCap = 300;
constexpr std::size_t kPinAnswerCap = 3000;

// The code a failed exchange ends with. kOwnCode: the exchange's own
// negative code (an answer without status word gives KORVAN_E_NO_SW, a text
// that is not hex KORVAN_E_BAD_HEX).
constexpr int kOwnCode = 0;
struct FailureCodes {
  int first;   // first exchange and its GET RESPONSE
  int resend;  // the re-send after 6Cxx and the GET RESPONSE after it
};

// Result of a run: rc != 0 is the member's result as is; rc == 0 means the
// answer (>= 2 bytes, SW1 90 or 61) is in answer[0 .. length).
struct Outcome {
  int rc = 0;
  Bytes answer;
};

// Command text to APDU bytes: strlen / 2 pairs, a trailing odd digit
// ignored. False when a used character is not a hex digit.
bool to_apdu(const char* text, Bytes& apdu);

// The common run with completion (all members but the PIN forms).
Outcome run(const char* cmd, const Channel& channel, std::size_t cap, FailureCodes codes);

// Output forms. Hex: korvan::put_hex of the whole answer.
// Raw: the data without SW1 SW2, no terminator; returns the data length.
int write_raw(ByteView answer, char* out);

// The PIN forms: one exchange, no completion, the verdict from the status
// word (0 accepted; 1..15 tries left; 0x63 no tries left; else SW1).
int run_pin(const char* cmd, const Channel& channel);

// Run + output for the hex forms (0 on success) and byte forms (data length).
int hex_form(const char* cmd, const Channel& channel, FailureCodes codes, char* response);
int raw_form(const char* cmd, const Channel& channel, FailureCodes codes, char* data);

}  // namespace korvan::excute
