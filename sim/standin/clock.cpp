// Virtual time: the library's polls and pauses (usleep, sleep, nanosleep)
// advance the bus clock instead of sleeping, so waits cost nothing in tests
// and under the launcher. The monotonic clocks run on real time plus the
// virtual time slept, so a wait bounded on them ends after the virtual time
// it allows.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "ksim/bus.h"

extern "C" {

int usleep(useconds_t us) noexcept {
  ksim::Bus::get().now_us += us;
  return 0;
}

unsigned int sleep(unsigned int s) noexcept {
  ksim::Bus::get().now_us += static_cast<std::uint64_t>(s) * 1000000u;
  return 0;
}

int nanosleep(const struct timespec* req, struct timespec* rem) noexcept {
  if (req) ksim::Bus::get().now_us += static_cast<std::uint64_t>(req->tv_sec) * 1000000u + static_cast<std::uint64_t>(req->tv_nsec) / 1000u;
  if (rem) rem->tv_sec = rem->tv_nsec = 0;
  return 0;
}

int clock_gettime(clockid_t id, struct timespec* tp) noexcept {
  using Real = int (*)(clockid_t, struct timespec*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
  if ((real ? real(id, tp) : static_cast<int>(syscall(SYS_clock_gettime, id, tp))) != 0) return -1;
  if (id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE || id == CLOCK_BOOTTIME) {
    // A bus reset starts its clock at 0 again; the time slept before it
    // stays counted, so these clocks never go back.
    static std::uint64_t before_resets = 0, last_seen = 0;
    const std::uint64_t now = ksim::Bus::get().now_us;
    if (now < last_seen) before_resets += last_seen;
    last_seen = now;
    const std::uint64_t slept = before_resets + now;
    const std::uint64_t ns = static_cast<std::uint64_t>(tp->tv_nsec) + (slept % 1000000u) * 1000u;
    tp->tv_sec += static_cast<time_t>(slept / 1000000u + ns / 1000000000u);
    tp->tv_nsec = static_cast<long>(ns % 1000000000u);
  }
  return 0;
}

}  // extern "C"
