// Virtual time: the library's polls and pauses (usleep, sleep, nanosleep)
// advance the bus clock instead of sleeping, so waits cost nothing in tests
// and under the launcher.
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

}  // extern "C"
