// The PIN pad of the keyboard-mode reader (072f:90d5), as its own device:
// prompts (6B type mode), PIN collection (6C time start stop, sent with
// N = 3 although four bytes follow the code) and the stop-waiting command
// (B3 flag), with a scripted cardholder on the device clock.
//
// A collection takes the next entry of the cardholder's script. While the
// cardholder types, every read of the pad's report gives the pad's
// "still collecting" report (02 02 CC by default); when the cardholder
// confirms, the keys (as values 0..9, or as the characters "0".."9"); when
// the cardholder cancels, status 3. An entry already confirmed when the
// request arrives is answered at once. The host's stop command ends the
// collection (routed to the pad while it collects); with no collection to
// stop the pad answers status 0x06.
//
// Profile items (the keyboard-mode reader: korvan-virtual --keyboard):
//   pinpad.entries=E,E,...   the cardholder's entries, one per collection:
//                            DIGITS (typed, one key every 300 ms, then
//                            confirmed), DIGITS@MS (confirmed MS ms after the
//                            request), cancel, cancel@MS, never (no end; the
//                            host gives up); default: 123456 for every
//                            collection
//   pinpad.keys=values|ascii how keys are sent (default values)
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ksim/reader.h"

namespace ksim::pinpad {

constexpr std::uint64_t kKeyGapUs = 300'000;
constexpr std::uint8_t kStatusCollecting = 0xCC;
constexpr std::uint8_t kStatusCancelled = 0x03;
constexpr std::uint8_t kStatusNothingToStop = 0x06;

// What the cardholder does at one collection, timed from its request.
struct Entry {
  enum class End { Confirm, Cancel, Never };
  std::string keys;                  // the keys pressed: digits "0".."9" (other characters are sent as they are)
  std::vector<std::uint64_t> at_us;  // when each key is pressed
  End end = End::Confirm;
  std::uint64_t end_us = 0;  // when the cardholder confirms or cancels
};
// Keys typed one every `gap_us`, confirmed one gap after the last; with
// gap 0 the entry is done before the request arrives.
Entry typed(const std::string& keys, std::uint64_t gap_us = kKeyGapUs);
// Keys typed, then cancel pressed at `at_us`.
Entry cancelled(std::uint64_t at_us, const std::string& keys = "");
// The cardholder never finishes (the host has to give up).
Entry never();

enum class KeyForm { Values, Ascii };

struct Prompt {
  std::uint8_t type, mode;
};
struct Collection {
  std::uint8_t time, start, stop;
  std::uint64_t at_us;  // device time of the request
};

struct State {
  // The cardholder's script: one entry per collection, taken in order. With
  // none left the cardholder types `fallback`.
  std::deque<Entry> cardholder;
  std::optional<Entry> fallback;
  KeyForm form = KeyForm::Values;
  // The report the pad gives while it collects: 02 02 <status>.
  std::uint8_t collecting_status = kStatusCollecting;
  // A test's own answer to the next collection's end instead of the keys
  // (a pad announcing more than it sends, say).
  std::optional<Response> answer;
  // The status the pad answers prompts with (a pad that cannot play one).
  std::uint8_t prompt_status = 0x00;

  // What the host did.
  std::vector<Prompt> prompts;
  std::vector<Collection> collections;
  std::vector<std::uint8_t> stops;  // flag of each stop command
};

State& state(Reader& r);

}  // namespace ksim::pinpad
