// The hex text of the hex-string commands (ExcuteICC and the other hex
// forms) against two peers written here: a plain snprintf("%02X") loop and a
// straightforward nibble-table formatter. Each row formats the same answers
// (the sizes card scripts see: a status word, a record, a 256-byte read and
// the largest answer the hex forms take). The peer rows time each peer
// alone; our row times our formatter and the faster peer (the nibble table)
// side by side (one after the other in every iteration, so both meet the
// same load) and reports `ratio` = our time / the peer's. The target is a
// ratio of at most 1.0.
//
// BM_ExcuteICC runs the whole command on the virtual reader (frames, the
// simulated card, completion and the hex text) for scale.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "korvan.h"
#include "ksim/bus.h"
#include "link/link.h"
#include "timing.h"

namespace {

std::vector<std::vector<std::uint8_t>> answers() {
  std::vector<std::vector<std::uint8_t>> set;
  unsigned seed = 7;
  for (std::size_t n : {2u, 30u, 258u, 2499u}) {
    std::vector<std::uint8_t> a(n);
    for (auto& b : a) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(seed >> 16);
    }
    set.push_back(std::move(a));
  }
  return set;
}

std::size_t total_bytes(const std::vector<std::vector<std::uint8_t>>& set) {
  std::size_t n = 0;
  for (const auto& a : set) n += a.size();
  return n;
}

// ---------------------------------------------------------------- peers

void peer_snprintf(const std::uint8_t* p, std::size_t n, char* out) {
  for (std::size_t i = 0; i < n; ++i) std::snprintf(out + 2 * i, 3, "%02X", p[i]);
  out[2 * n] = '\0';
}

void peer_table(const std::uint8_t* p, std::size_t n, char* out) {
  static const char digits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0x0F];
  }
  out[2 * n] = '\0';
}

const std::vector<std::vector<std::uint8_t>>& answer_set() {
  static const auto set = answers();
  return set;
}

// One pass: every answer of the set formatted into out.
template <class Format>
void format_all(Format& format, char* out) {
  for (const auto& a : answer_set()) {
    format(a.data(), a.size(), out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

// The output once, outside the timing, against the snprintf text.
template <class Format>
bool formats_like_snprintf(Format& format) {
  std::vector<char> out(2 * 2499 + 1), expect(out.size());
  for (const auto& a : answer_set()) {
    format(a.data(), a.size(), out.data());
    peer_snprintf(a.data(), a.size(), expect.data());
    if (std::strcmp(out.data(), expect.data()) != 0) return false;
  }
  return true;
}

void set_counters(benchmark::State& state, double per_pass_ns) {
  const auto bytes = total_bytes(answer_set());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["ns/byte"] = per_pass_ns / static_cast<double>(bytes);
}

template <class Format>
void run_peer(benchmark::State& state, Format format) {
  if (!formats_like_snprintf(format)) {
    state.SkipWithError("hex text differs from snprintf(\"%02X\")");
    return;
  }
  std::vector<char> out(2 * 2499 + 1);
  set_counters(state, korvan_bench::time_per_pass_ns(state, [&] { format_all(format, out.data()); }));
}

void BM_Hex_PeerSnprintf(benchmark::State& state) { run_peer(state, peer_snprintf); }

void BM_Hex_PeerTable(benchmark::State& state) { run_peer(state, peer_table); }

// The formatter every hex form of the library writes its answer with, side
// by side with the nibble table.
void BM_Hex_ExcuteICC(benchmark::State& state) {
  auto ours = [](const std::uint8_t* p, std::size_t n, char* out) { korvan::put_hex(korvan::ByteView(p, n), out); };
  if (!formats_like_snprintf(ours)) {
    state.SkipWithError("hex text differs from snprintf(\"%02X\")");
    return;
  }
  std::vector<char> out(2 * 2499 + 1), peer_out(out.size());
  const auto times = korvan_bench::time_side_by_side(
      state, [&] { format_all(ours, out.data()); }, [&] { format_all(peer_table, peer_out.data()); });
  set_counters(state, times.ours_ns);
  state.counters["ratio"] = times.ratio();
}

// ---------------------------------------------------------------- whole command

void BM_ExcuteICC(benchmark::State& state) {
  ksim::Bus::get().reset();
  ksim::Bus::get().add_reader();
  char dev[] = "USB1";
  const long h = ICC_Reader_Open(dev);
  unsigned char atr[64];
  _bpps = false;
  if (h <= 0 || ICC_Reader_pre_PowerOn(h, 0x01, atr) <= 0) {
    state.SkipWithError("the virtual reader did not open");
    return;
  }
  char cmd[] = "0084000008";  // GET CHALLENGE: 8 bytes and 9000
  std::vector<char> response(5000);
  for (auto _ : state) {
    if (ExcuteICC(h, cmd, response.data()) != 0) {
      state.SkipWithError("ExcuteICC failed");
      break;
    }
    benchmark::DoNotOptimize(response.data());
    ksim::Bus::get().clear_logs();
  }
  ICC_Reader_Close(h);
}

BENCHMARK(BM_Hex_PeerSnprintf)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hex_PeerTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hex_ExcuteICC)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_ExcuteICC)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
