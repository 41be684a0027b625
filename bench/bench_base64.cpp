// Base64 encoding of identity-card photos against OpenSSL's encoder
// (EVP_EncodeBlock) on the same bytes.
//
// Two sizes: the packed photo of every card read (1024 bytes, the BaseData
// text) and a whole bitmap file as the photo library writes it (38,862
// bytes, the file AnalysisID reads back). The OpenSSL rows time the peer
// alone; each of our rows times our encoder and OpenSSL's side by side on
// the same bytes (one after the other in every iteration, so both meet the
// same load) and reports `ratio` = our time / OpenSSL's. The target is a
// ratio of at most 1.0.
//
// For instruction counts, run one of our rows (it calls both encoders as
// often) under callgrind, for example
//   valgrind --tool=callgrind build/bench/bench_base64
//       --benchmark_filter='Ours/1024/' --benchmark_min_time=0.01
// and compare the inclusive counts of base64_encode and EVP_EncodeBlock.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korvan.h"
#include "timing.h"

namespace {

using korvan_bench::time_per_pass_ns;
using korvan_bench::time_side_by_side;

std::vector<unsigned char> data_of(std::size_t n) {
  std::vector<unsigned char> d(n);
  std::uint32_t x = 0x9E3779B9u;
  for (auto& b : d) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x >> 24);
  }
  return d;
}

std::size_t text_size(std::size_t n) { return 4 * ((n + 2) / 3); }

void set_counters(benchmark::State& state, std::size_t n, double per_pass_ns) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["ns/byte"] = per_pass_ns / static_cast<double>(n);
}

void BM_Base64_OpenSSL(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto in = data_of(n);
  std::vector<unsigned char> out(text_size(n) + 1);
  const double ns = time_per_pass_ns(state, [&] {
    EVP_EncodeBlock(out.data(), in.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(out.data());
  });
  set_counters(state, n, ns);
}

void BM_Base64_Ours(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto in = data_of(n);
  std::vector<char> out(text_size(n) + 1);
  // Output check once, outside the timing: the same text as OpenSSL's.
  std::vector<unsigned char> peer(text_size(n) + 1);
  EVP_EncodeBlock(peer.data(), in.data(), static_cast<int>(n));
  base64_encode(in.data(), out.data(), static_cast<int>(n));
  if (std::memcmp(out.data(), peer.data(), out.size()) != 0) {
    state.SkipWithError("base64_encode output differs from OpenSSL's");
    return;
  }
  const auto times = time_side_by_side(
      state,
      [&] {
        base64_encode(in.data(), out.data(), static_cast<int>(n));
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        EVP_EncodeBlock(peer.data(), in.data(), static_cast<int>(n));
        benchmark::DoNotOptimize(peer.data());
      });
  set_counters(state, n, times.ours_ns);
  state.counters["ratio"] = times.ratio();
}

BENCHMARK(BM_Base64_OpenSSL)->Arg(1024);
BENCHMARK(BM_Base64_Ours)->Arg(1024)->UseManualTime();
BENCHMARK(BM_Base64_OpenSSL)->Arg(38862);
BENCHMARK(BM_Base64_Ours)->Arg(38862)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
