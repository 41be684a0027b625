// Pass timers of the benchmarks; the `ratio` counters divide our time by
// the peer's.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace korvan_bench {

// Wall time of one pass of a benchmark body, averaged over the run.
template <class F>
double time_per_pass_ns(benchmark::State& state, F&& pass) {
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    pass();
    const auto t1 = std::chrono::steady_clock::now();
    total += std::chrono::duration<double, std::nano>(t1 - t0).count();
  }
  return state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
}

// Wall time per pass of our code and of its peer, measured side by side: in
// every iteration `ours` runs, then `peer`, so both meet the same load (on a
// shared machine the time a pass takes drifts from run to run, and rows
// measured one after the other are not comparable). The iteration time
// reported is ours alone: register the benchmark with UseManualTime().
struct PairTimes {
  double ours_ns = 0;
  double peer_ns = 0;
  double ratio() const { return peer_ns > 0 ? ours_ns / peer_ns : 0; }
};

template <class Ours, class Peer>
PairTimes time_side_by_side(benchmark::State& state, Ours&& ours, Peer&& peer) {
  using clock = std::chrono::steady_clock;
  PairTimes total;
  for (auto _ : state) {
    const auto t0 = clock::now();
    ours();
    const auto t1 = clock::now();
    peer();
    const auto t2 = clock::now();
    const std::chrono::duration<double> ours_s = t1 - t0;
    state.SetIterationTime(ours_s.count());
    total.ours_ns += ours_s.count() * 1e9;
    total.peer_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  if (n > 0) {
    total.ours_ns /= n;
    total.peer_ns /= n;
  }
  return total;
}

}  // namespace korvan_bench
