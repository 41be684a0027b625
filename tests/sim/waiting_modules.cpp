/*
 * Registers four test modules with the virtual reader through KSIM_MODULE_ON, each install
 * function binding command codes, or for codes a frame marker, to handlers on the Reader. The
 * start handlers of keys, swipe and codes compute a deadline from rd.now(), call begin_wait and
 * return Response::none(). The reply then comes from the Wait's poll once virtual time reaches the
 * deadline, and the busy report, where given, is the module's own. Keys and swipe both register B3
 * through stop_command, whose `takes` routes the code to whichever of them is waiting, while clash
 * registers B3 without a route.
 */
#include "waiting_modules.h"

#include "ksim/module.h"
#include "ksim/reader.h"

namespace {

using ksim::Bytes;
using ksim::CommandDef;
using ksim::Reader;
using ksim::Report;
using ksim::Request;
using ksim::Response;
using ksim::Wait;

// Gap between simulated key presses: C0 with n = 3 ends its wait 3 × 500,000 = 1,500,000 µs after
// it starts.
constexpr std::uint64_t kKeyGapUs = 500000;
// Delay before the swipe wait answers with its track.
constexpr std::uint64_t kSwipeAfterUs = 2000000;
// Delay before a code frame's wait answers with the scanned code.
constexpr std::uint64_t kScanAfterUs = 300000;

// The stop-waiting command of a module: ends its wait, answers success.
template <class State>
CommandDef stop_command(const char* module) {
  // The name carries the module, so the start-up error for a clashing B3 can name both owners, and
  // while_waiting(module) is the route that lets keys and swipe share the code.
  return CommandDef{.name = std::string(module) + " stop",
                    .takes = ksim::while_waiting(module),
                    .handle = [](Reader& rd, const Request& q) {
                      // When expect_params reports a problem, its response is returned and the
                      // stop counter stays unchanged.
                      if (auto bad = ksim::expect_params(q, 1)) return *bad;
                      auto& st = rd.ext<State>();
                      ++st.stops;
                      // The requires-expression is checked at compile time: SwipeState records the
                      // flag byte, and KeysState, having no stop_flags, compiles without it.
                      if constexpr (requires { st.stop_flags; }) st.stop_flags.push_back(q.params[0]);
                      // Ending the wait means its poll never answers later, so a query long after
                      // the deadline finds nothing owed.
                      rd.end_wait();
                      return Response::ok();
                    }};
}

void install_keys(Reader& r) {
  r.on(0xC0, CommandDef{.name = "keys start", .handle = [](Reader& rd, const Request& q) {
                          if (auto bad = ksim::expect_params(q, 1)) return *bad;
                          // n is one byte, and done = now + n × 500,000; n = 0 gives done = now,
                          // so the first poll answers with no keys.
                          const std::uint8_t n = q.params[0];
                          const std::uint64_t done = rd.now() + n * kKeyGapUs;
                          // The reply the host reads while the keys wait runs: 02 02 CC.
                          Report busy{0x02, 0x02, waiting::kKeysBusy};
                          rd.begin_wait(Wait{.what = "key entry",
                                             .poll = [n, done](Reader&, std::uint64_t now) -> std::optional<Response> {
                                               // Called with the current virtual time; returning
                                               // nothing keeps the wait running.
                                               if (now < done) return std::nullopt;
                                               Bytes keys;
                                               // The keys are numbered from 1, so n = 3 answers 01
                                               // 02 03.
                                               for (std::uint8_t i = 1; i <= n; ++i) keys.push_back(i);
                                               return Response::ok(keys);
                                             },
                                             .busy = busy});
                          // No reply now: the answer comes from the poll.
                          return Response::none();
                        }});
  // N is fixed at 3 here, so a frame whose length field says 4 is refused before the handler; the
  // handler echoes the three bytes.
  r.on(0xC6, CommandDef{.name = "keys three", .declared_n = 3, .params = 3, .handle = [](Reader&, const Request& q) {
                          return Response::ok(q.params);
                        }});
  r.on(0xB3, stop_command<waiting::KeysState>("keys"));
}

void install_swipe(Reader& r) {
  r.on(0xC8, CommandDef{.name = "swipe start", .handle = [](Reader& rd, const Request& q) {
                          if (auto bad = ksim::expect_params(q, 0)) return *bad;
                          const std::uint64_t at = rd.now() + kSwipeAfterUs;
                          rd.begin_wait(Wait{.what = "card swipe",
                                             .poll = [at](Reader&, std::uint64_t now) -> std::optional<Response> {
                                               if (now < at) return std::nullopt;
                                               return Response::ok(Bytes{';', '1', '2', '=', '?'});
                                             }});
                          return Response::none();
                        }});
  r.on(0xB3, stop_command<waiting::SwipeState>("swipe"));
}

// Lays out marker, status and data length in the first three bytes and copies the data from index
// 3; no check byte is appended.
Report codes_report(std::uint8_t status, const Bytes& data) {
  Report r{waiting::kCodesMarker, status, static_cast<std::uint8_t>(data.size())};
  std::copy(data.begin(), data.end(), r.begin() + 3);
  return r;
}

void install_codes(Reader& r) {
  r.on_marker(
      waiting::kCodesMarker,
      ksim::Framing{.name = "code frame", .report = [](Reader& rd, const Report& rep) -> std::optional<Response> {
                      // The length byte; data follows at index 2, and the check byte sits at index
                      // 2 + len.
                      const std::size_t len = rep[1];
                      // The check byte's index must lie inside the report, otherwise the frame is
                      // refused with a 5C 01 reply.
                      if (2 + len >= rep.size())
                        return Response::refused("length " + std::to_string(len),
                                                 Response::raw_reports({codes_report(0x01, {})}));
                      std::uint8_t x = 0;
                      // XOR of marker, length and data: for 5C 03 41 42 43, 5C^03 = 5F, ^41 = 1E,
                      // ^42 = 5C, ^43 = 1F, which matches the check byte 1F.
                      for (std::size_t i = 0; i < 2 + len; ++i) x ^= rep[i];
                      // A mismatch, such as 00 against 1F, is refused with a message naming both
                      // bytes and a 5C 01 reply.
                      if (x != rep[2 + len])
                        return Response::refused(
                            "check byte " + ksim::hex(&rep[2 + len], 1) + ", expected " + ksim::hex(&x, 1),
                            Response::raw_reports({codes_report(0x01, {})}));
                      // Answers 300,000 µs later with 5C 00 03 and the three code bytes; polls
                      // before then leave the 5C 16 busy reply.
                      const std::uint64_t at = rd.now() + kScanAfterUs;
                      rd.begin_wait(Wait{.what = "code scan",
                                         .poll = [at](Reader&, std::uint64_t now) -> std::optional<Response> {
                                           if (now < at) return std::nullopt;
                                           return Response::raw_reports({codes_report(0x00, {'K', 'V', '1'})});
                                         },
                                         .busy = codes_report(0x16, {})});
                      return Response::none();
                    }});
}

void install_clash(Reader& r) {
  // B3 with no `takes`: a reader built with keys and clash throws logic_error at construction.
  r.on(0xB3, CommandDef{.name = "clash stop", .handle = [](Reader&, const Request&) { return Response::ok(); }});
}

}  // namespace

// Each module is registered under the name a profile uses to enable it, as in modules=+keys.
KSIM_MODULE_ON("keys", install_keys, nullptr, ksim::kNoReader);
KSIM_MODULE_ON("swipe", install_swipe, nullptr, ksim::kNoReader);
KSIM_MODULE_ON("codes", install_codes, nullptr, ksim::kNoReader);
KSIM_MODULE_ON("clash", install_clash, nullptr, ksim::kNoReader);
