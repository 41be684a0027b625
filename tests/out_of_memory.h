// Memory running out on demand: the programs that check that no exception
// crosses the C interface (a C caller cannot catch one) replace the global
// allocation functions with these, which fail while a call runs under
// expect_failures_without_memory. Include this header in exactly one source
// file of such a program.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

namespace out_of_memory {

inline std::atomic<bool> failing{false};

inline void* allocate(std::size_t n) {
  if (failing.load()) throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}

// One exported function called while every allocation fails, and the
// failure result it must give.
struct Case {
  const char* name;
  std::function<long()> call;
  long failure;
};

// Runs each case with allocations failing (standard output captured): the
// case's failure result must come back and no exception may leave the call.
inline void expect_failures_without_memory(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    long rc = 0;
    bool escaped = false;
    failing = true;
    try {
      rc = c.call();
    } catch (...) {
      escaped = true;
    }
    failing = false;
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(escaped) << "an exception crossed the C interface";
    if (!escaped) {
      EXPECT_EQ(rc, c.failure);
    }
  }
}

}  // namespace out_of_memory

void* operator new(std::size_t n) { return out_of_memory::allocate(n); }
void* operator new[](std::size_t n) { return out_of_memory::allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
