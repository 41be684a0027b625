// CPU the library spends while the cardholder types: ICC_GetInputPass
// against a PIN pad that keeps collecting until the host gives up, on a
// fake reader that answers every read in 1 ms of real time
// (realtime_pad.cpp). The library looks at the pad every 200 ms and sleeps
// in between, so its CPU share is the same for every budget: the cost of
// one look over 200 ms. A budget of 3 s (15 looks) measures it; the PIN
// operations wait 48 s (240 looks) with the same share.
//
// Counters: cpu_share_pct = process CPU time / wall time of the wait, in
// percent (target: at most 1); reads = reports read off the pad (the
// answer to the start request, the 15 looks, the answer to the stop
// command); wall_s.
#include <benchmark/benchmark.h>
#include <time.h>

#include "korvan.h"

int fake_pad_reads();

namespace {

double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_PinPadWait(benchmark::State& state) {
  const auto budget = static_cast<unsigned char>(state.range(0));
  char dev[] = "USB1";
  const long pad = ICC_Reader_KeyboardOpen(dev);
  if (pad <= 0) {
    state.SkipWithError("the fake pad did not open");
    return;
  }
  double cpu = 0, wall = 0;
  const int reads_before = fake_pad_reads();
  for (auto _ : state) {
    unsigned char keys[255] = {};
    unsigned char len = 0;
    const double c0 = seconds(CLOCK_PROCESS_CPUTIME_ID), w0 = seconds(CLOCK_MONOTONIC);
    const long rc = ICC_GetInputPass(pad, budget, &len, 0, 1, keys);
    cpu += seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
    wall += seconds(CLOCK_MONOTONIC) - w0;
    if (rc != -2) state.SkipWithError("the wait did not time out");
  }
  ICC_Reader_Close(pad);
  state.counters["cpu_share_pct"] = wall > 0 ? 100.0 * cpu / wall : 0;
  state.counters["reads"] = benchmark::Counter(fake_pad_reads() - reads_before, benchmark::Counter::kAvgIterations);
  state.counters["wall_s"] = benchmark::Counter(wall, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PinPadWait)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
