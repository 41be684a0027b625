/*
 * Simulates the PIN pad of the keyboard reader. Prompt and stop answer at once. Collect takes the
 * cardholder's next scripted Entry and, unless that entry already ended at time zero, starts a
 * reader wait whose poll compares device time since the request with the entry's end. State is
 * held once per reader as an extension: it carries the script, the key form and the tests'
 * overrides, and records every prompt, collection and stop the host sent. populate fills the
 * script and key form from the profile before any collection takes from it.
 */
#include "modules/pinpad.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "ksim/module.h"

namespace ksim::pinpad {

// Key i is pressed at gap*(i+1) and confirmed one gap after the last key: typed("1234") presses at
// 0.3, 0.6, 0.9 and 1.2 s and gives end_us 1.5 s. With gap 0 every time is 0.
Entry typed(const std::string& keys, std::uint64_t gap_us) {
  Entry e;
  e.keys = keys;
  for (std::size_t i = 0; i < keys.size(); ++i) e.at_us.push_back(gap_us * (i + 1));
  e.end_us = gap_us * (keys.size() + 1);
  return e;
}

Entry cancelled(std::uint64_t at_us, const std::string& keys) {
  // The keys are spread evenly before the cancel. cancelled(1000000, "12") uses a gap of 1000000/3
  // = 333333 µs, so the presses come at 333333 and 666666 µs, and end_us is then replaced by
  // at_us. With no keys the gap is 0.
  Entry e = typed(keys, keys.empty() ? 0 : at_us / (keys.size() + 1));
  e.end = Entry::End::Cancel;
  e.end_us = at_us;
  return e;
}

Entry never() {
  Entry e;
  // end_us stays 0, but collect tests for Never before it tests end_us, so this entry still waits
  // for ever.
  e.end = Entry::End::Never;
  return e;
}

State& state(Reader& r) { return r.ext<State>(); }

namespace {

constexpr char kModule[] = "pinpad";

// The keys as the pad sends them.
Bytes key_bytes(const State& st, const std::string& keys) {
  Bytes out;
  for (char c : keys) {
    const bool digit = c >= '0' && c <= '9';
    // In Values form digits become 0..9, so '7' is sent as 0x07. In Ascii form, and for any
    // non-digit, the character byte itself is sent.
    out.push_back(static_cast<std::uint8_t>(st.form == KeyForm::Values && digit ? c - '0' : c));
  }
  return out;
}

// The pad's answer when the entry ends.
Response finish(State& st, const Entry& e) {
  // A test's answer replaces the keys for one collection only and is consumed here.
  if (st.answer) {
    Response r = *st.answer;
    st.answer.reset();
    return r;
  }
  if (e.end == Entry::End::Cancel) {
    // The pad's report shows the cancel until the next command: a host told
    // of it in the answer to its request reads it again when it looks.
    Response r = Response::error(kStatusCancelled);
    r.rereads = 1;
    return r;
  }
  return Response::ok(key_bytes(st, e.keys));
}

Entry next_entry(State& st) {
  // With the script used up and no fallback set, the cardholder never finishes.
  if (st.cardholder.empty()) return st.fallback ? *st.fallback : never();
  Entry e = st.cardholder.front();
  st.cardholder.pop_front();
  return e;
}

Response prompt(Reader& rd, const Request& q) {
  if (auto bad = expect_params(q, 2)) return *bad;
  State& st = state(rd);
  // The prompt is recorded even when a non-zero prompt_status refuses it.
  st.prompts.push_back({q.params[0], q.params[1]});
  return st.prompt_status == 0 ? Response::ok() : Response::error(st.prompt_status);
}

Response collect(Reader& rd, const Request& q) {
  State& st = state(rd);
  // Device time of the request, captured by the poll below as the zero point of the entry's
  // timings.
  const std::uint64_t start = rd.now();
  st.collections.push_back({q.params[0], q.params[1], q.params[2], start});
  const Entry e = next_entry(st);
  // An entry that is already confirmed or cancelled at time 0 is answered inside the request
  // itself, with no wait.
  if (e.end != Entry::End::Never && e.end_us == 0) return finish(st, e);
  Report busy{0x02, 0x02, st.collecting_status};
  rd.begin_wait(Wait{.what = "PIN entry",
                     .poll = [e, start](Reader& r, std::uint64_t now) -> std::optional<Response> {
                       // With entry 1234@2000, the first poll at or after 2000000 µs from the
                       // request produces the keys, and earlier polls give the busy report.
                       if (e.end == Entry::End::Never || now - start < e.end_us) return std::nullopt;
                       return finish(state(r), e);
                     },
                     .busy = busy});
  // The request gets no answer of its own: the answer comes from the wait's poll.
  return Response::none();
}

Response stop(Reader& rd, const Request& q) {
  if (auto bad = expect_params(q, 1)) return *bad;
  state(rd).stops.push_back(q.params[0]);
  // The flag is recorded even when there is no collection to stop.
  if (!rd.waiting()) return Response::error(kStatusNothingToStop);
  rd.end_wait();
  return Response::ok();
}

void install(Reader& r) {
  r.on(0x6B, CommandDef{.name = "pad prompt", .handle = prompt});
  r.on(0x6C, CommandDef{.name = "pad collect", .declared_n = 3, .params = 3, .handle = collect});
  r.on(0xB3, CommandDef{.name = "pad stop", .takes = while_waiting(kModule), .handle = stop});
}

// One entry of pinpad.entries.
std::optional<Entry> parse_entry(const std::string& item) {
  const auto at = item.find('@');
  const std::string what = item.substr(0, at);
  std::optional<std::uint64_t> ms;
  if (at != std::string::npos) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(item.c_str() + at + 1, &end, 10);
    // Text after the number, as in 12@3s, rejects the item. A bare 12@ parses as 0 ms, so it is
    // answered at once.
    if (*end != '\0') return std::nullopt;
    ms = static_cast<std::uint64_t>(v);
  }
  if (what == "never") return never();
  // A bare cancel defaults to 1000 ms and presses no keys.
  if (what == "cancel") return cancelled(ms.value_or(1000) * 1000);
  if (what.empty()) return std::nullopt;
  for (char c : what)
    if (c < '0' || c > '9') return std::nullopt;
  Entry e = typed(what);
  if (ms) {
    // With 1234@2000 the keys come 2000000/5 = 400000 µs apart, and the entry is confirmed at
    // exactly 2000000 µs instead of one gap after the last key.
    e = typed(what, *ms * 1000 / (what.size() + 1));
    e.end_us = *ms * 1000;
  }
  return e;
}

void populate(Reader& r, const Profile& p) {
  State& st = state(r);
  // Without pinpad.entries, every collection types 123456.
  st.fallback = typed("123456");
  if (p.has("pinpad.entries")) {
    std::stringstream in(p.get("pinpad.entries"));
    std::string item;
    while (std::getline(in, item, ',')) {
      if (auto e = parse_entry(item))
        st.cardholder.push_back(*e);
      else
        std::fprintf(stderr, "virtual reader: unknown PIN pad entry '%s'\n", item.c_str());
    }
  }
  const std::string keys = p.get("pinpad.keys", "values");
  if (keys == "ascii")
    st.form = KeyForm::Ascii;
  else if (keys != "values")
    std::fprintf(stderr, "virtual reader: pinpad.keys is values or ascii, not '%s'\n", keys.c_str());
}

}  // namespace

}  // namespace ksim::pinpad

// Registered only for the keyboard reader.
KSIM_MODULE_ON("pinpad", ksim::pinpad::install, ksim::pinpad::populate, ksim::kKeyboardReader);
