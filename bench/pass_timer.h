// Wall time of one pass of a benchmark body, for the ratio counters that
// compare two rows measured on the same data.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace korvan_bench {

// Runs `pass` once per iteration and returns the mean time of a pass in ns.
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

}  // namespace korvan_bench
