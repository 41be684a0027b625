// Shared pieces of the robustness sweeps: exact-size output buffers on the
// heap (so the sanitizer build sees a write one byte past what callers are
// told to provide), a reproducible random source, a fixture that runs in a
// scratch working directory, and the result sets callers are promised.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "korvan.h"
#include "testing/testing.h"

namespace robust {

using ksim::Bytes;

// xorshift64: every sweep repeats exactly from its seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  std::uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  std::uint8_t byte() { return static_cast<std::uint8_t>(next()); }
  // 0 .. n-1
  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
  Bytes bytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = byte();
    return b;
  }
  template <class T>
  T pick(std::initializer_list<T> l) {
    return *(l.begin() + below(l.size()));
  }

 private:
  std::uint64_t s_;
};

// A heap buffer of exactly n elements, pre-filled with a marker byte so a
// test can tell which part a call wrote.
template <class T = unsigned char>
class Out {
 public:
  static constexpr std::uint8_t kFill = 0xA5;
  explicit Out(std::size_t n) : n_(n), p_(std::make_unique<T[]>(n)) { std::memset(p_.get(), kFill, n * sizeof(T)); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  std::size_t size() const { return n_; }
  // True when nothing from byte `from` on was written.
  bool untouched(std::size_t from = 0) const {
    const auto* b = reinterpret_cast<const std::uint8_t*>(p_.get());
    return std::all_of(b + from, b + n_ * sizeof(T), [](std::uint8_t x) { return x == kFill; });
  }
  // Length of the NUL-terminated text at the start, or size() when the
  // buffer holds no terminator.
  std::size_t text_len() const {
    const auto* b = reinterpret_cast<const char*>(p_.get());
    const void* z = std::memchr(b, 0, n_ * sizeof(T));
    return z ? static_cast<std::size_t>(static_cast<const char*>(z) - b) : n_ * sizeof(T);
  }

 private:
  std::size_t n_;
  std::unique_ptr<T[]> p_;
};

inline bool one_of(long rc, std::initializer_list<long> codes) {
  return std::find(codes.begin(), codes.end(), rc) != codes.end();
}
inline bool one_of(long rc, const std::vector<long>& codes) {
  return std::find(codes.begin(), codes.end(), rc) != codes.end();
}

// SW1 of a status word a card may end an answer with: 61..6F or 90..9F.
inline bool valid_sw1(std::uint8_t sw1) { return (sw1 >= 0x61 && sw1 <= 0x6F) || (sw1 >= 0x90 && sw1 <= 0x9F); }
// A status word the hex-string commands hand back as their result: a real
// one that is neither 90xx nor 61xx.
inline bool refused_sw(long rc) {
  if (rc < 0 || rc > 0xFFFF) return false;
  const auto sw1 = static_cast<std::uint8_t>(rc >> 8);
  return valid_sw1(sw1) && sw1 != 0x90 && sw1 != 0x61;
}

// Base64 (standard alphabet, "=" padding) by a bit accumulator, written
// independently of the library's encoder.
inline std::string b64(const std::uint8_t* p, std::size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

// GetCardInfo for every index, each value buffer exactly as large as the
// field the index names; other indexes get no room at all.
inline void sweep_card_info() {
  const struct {
    int index;
    std::size_t size;
  } fields[] = {
      {0, sizeof(IDINFO::name)},       {1, sizeof(IDINFO::sex)},
      {2, sizeof(IDINFO::people)},     {3, sizeof(IDINFO::birthday)},
      {4, sizeof(IDINFO::address)},    {5, sizeof(IDINFO::number)},
      {6, sizeof(IDINFO::organs)},     {7, sizeof(IDINFO::signdate)},
      {8, sizeof(IDINFO::validterm)},  {9, 1},
      {11, sizeof(IDINFO::Photo)},     {100, sizeof(IDINFO::ENfullname)},
      {102, sizeof(IDINFO::Nationality)}, {112, sizeof(IDINFO::certType)},
      {113, sizeof(IDINFO::certVersion)}, {114, IdInfo.nisFig == 1 ? 1024u : 1u},
      {115, sizeof g_chSAM},           {116, sizeof(IDINFO::passNu)},
      {117, sizeof(IDINFO::signCount)}, {151, 17},
      {10, 0},                          {150, 0},
      {-1, 0},                          {1 << 20, 0},
  };
  for (const auto& f : fields) {
    Out<char> value(f.size);
    Out<char> error(28);  // "此身份证无指纹信息" and its terminator
    EXPECT_EQ(GetCardInfo(f.index, value.get(), error.get()), 0);
    if (f.size > 1 && f.index != 114) {
      EXPECT_LT(value.text_len(), f.size) << "index " << f.index;
    }
    if (f.index != 114) {
      EXPECT_TRUE(error.untouched()) << "index " << f.index;
    }
  }
}

// Keeps the library's traces (printf lines of hundreds of calls) out of the
// test log; when the test has failed they are shown after all, together with
// the failure messages that were printed meanwhile.
class QuietStdout {
 public:
  QuietStdout() { testing::internal::CaptureStdout(); }
  ~QuietStdout() {
    const std::string out = testing::internal::GetCapturedStdout();
    if (testing::Test::HasFailure()) std::fputs(out.c_str(), stdout);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;
};

// Virtual time one public call may spend waiting in the sweeps: short busy
// streaks and pauses (no sweep keeps the reader busy for the whole busy
// bound). A call over this budget has a wait that does not end as it should.
constexpr std::uint64_t kCallBudgetUs = 45'000'000;

template <class F>
auto timed(F&& f) {
  const std::uint64_t t0 = ksim::bus().now_us;
  auto r = f();
  EXPECT_LE(ksim::bus().now_us - t0, kCallBudgetUs);
  return r;
}

// The virtual reader in a scratch working directory (the identity-card
// entry points write "./libwlt1.bmp", the message file lives in the working
// directory).
class Sweep : public ksim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    _bpps = true;
    _FLAG = 0;
    flagLong = 0;
    old_dir_ = std::filesystem::current_path();
    std::string templ = (std::filesystem::temp_directory_path() / "korvan-robust-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    dev().faults.chaos_seed = 0;
    _bpps = true;
    flagLong = 0;
    std::filesystem::current_path(old_dir_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    SimTest::TearDown();
  }

  // Hostile reader: every GET_REPORT answers random reports from here on.
  void chaos(std::uint64_t seed) {
    dev().faults.chaos_seed = (seed + 0x5EED) * 0x9E3779B97F4A7C15ull;
    bus().clear_logs();
  }
  void calm() { dev().faults.chaos_seed = 0; }

  // No libusb context or device handle is left behind.
  void expect_nothing_open(const char* after) {
    EXPECT_EQ(bus().live_contexts, 0) << after;
    EXPECT_EQ(bus().live_handles, 0) << after;
  }

  std::filesystem::path dir_, old_dir_;
};

}  // namespace robust
