// Feature-report channel: HID SET_REPORT / GET_REPORT control transfers and
// the command-frame builder.
#include <libusb.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "link/link.h"

extern "C" {
KORVAN_API libusb_context* ctx = nullptr;
KORVAN_API libusb_device_handle* devh = nullptr;
KORVAN_API long ReaderHandle = -1;
}

namespace {
constexpr std::uint8_t kReqTypeOut = 0x21;  // host to device, class, interface
constexpr std::uint8_t kReqTypeIn = 0xA1;   // device to host, class, interface
constexpr std::uint8_t kSetReport = 0x09;
constexpr std::uint8_t kGetReport = 0x01;
// The reader answers GET_REPORT with report value 0x3000 (not the usual
// 0x0300 for feature report 0).
constexpr std::uint16_t kGetValue = 0x3000;
constexpr unsigned kTimeoutMs = 1000;

libusb_device_handle* as_usb(long h) { return reinterpret_cast<libusb_device_handle*>(h); }
}  // namespace

extern "C" KORVAN_API int HidD_SetFeature(long hDev, unsigned char* temp, int /*len*/) {
  return korvan::guarded(int{LIBUSB_ERROR_NO_MEM}, [&] {
    // libusb dereferences the handle: only a connection that is open may
    // reach it.
    if (!korvan::is_open(hDev)) return int{LIBUSB_ERROR_INVALID_PARAM};
    return libusb_control_transfer(as_usb(hDev), kReqTypeOut, kSetReport, 0x0000, 0, temp, korvan::kReportSize,
                                   kTimeoutMs);
  });
}

extern "C" KORVAN_API int HidD_GetFeature(long /*hDev*/, unsigned char* temp, int /*len*/) {
  return korvan::guarded(int{LIBUSB_ERROR_NO_MEM}, [&] {
    // Replies are read through the current device (devh), whatever hDev says.
    unsigned char local[256] = {};
    // No reader open, or devh overwritten by the application with something
    // that is not an open connection.
    if (!korvan::is_open(reinterpret_cast<long>(devh))) {
      std::memcpy(temp, local, korvan::kReportSize);
      return int{LIBUSB_ERROR_NO_DEVICE};
    }
    int r = libusb_control_transfer(devh, kReqTypeIn, kGetReport, kGetValue, 0, local, korvan::kReportSize,
                                    kTimeoutMs);
    if (r < 0) std::memset(local, 0, sizeof local);
    std::memcpy(temp, local, korvan::kReportSize);
    return r;
  });
}

namespace korvan {

std::uint8_t xor_check(ByteView msg, std::size_t from, std::size_t to) {
  std::uint8_t x = 0;
  for (std::size_t i = from; i < to && i < msg.size(); ++i) x ^= msg[i];
  return x;
}

Bytes Frame::build() const {
  const std::size_t n = has_declared_n_ ? declared_n_ : body_.size();
  Bytes m;
  m.reserve(6 + body_.size());
  m.push_back(kMarkLast);
  m.push_back(0x08);
  m.push_back(0x00);
  m.push_back(static_cast<std::uint8_t>(n & 0xFF));
  m.push_back(static_cast<std::uint8_t>((n >> 8) & 0xFF));
  m.insert(m.end(), body_.begin(), body_.end());
  m.push_back(xor_check(m, static_cast<std::size_t>(check_from_), m.size()));
  return m;
}

Report Frame::report() const {
  Report r{};
  Bytes m = build();
  std::copy_n(m.begin(), std::min(m.size(), r.size()), r.begin());
  return r;
}

ByteView Reply::data(std::size_t offset, std::size_t count) const {
  if (offset >= bytes.size()) return {};
  return ByteView(bytes.data() + offset, std::min(count, bytes.size() - offset));
}

std::size_t Reply::copy_data(std::size_t offset, std::size_t count, std::uint8_t* dst,
                             std::size_t cap) const {
  const std::size_t want = std::min(count, cap);
  ByteView real = data(offset, want);
  std::copy(real.begin(), real.end(), dst);
  std::fill(dst + real.size(), dst + want, 0);
  return want;
}

int send_report(long handle, const Report& r) {
  Report copy = r;
  const int sent = HidD_SetFeature(handle, copy.data(), 33);
  // A report cut short does not reach the firmware as a report: it counts as
  // a transfer that moved nothing, so no reply is read after it.
  return sent > 0 && sent < static_cast<int>(kReportSize) ? 0 : sent;
}

int send_frame(long handle, const Frame& f) { return send_report(handle, f.report()); }

Reply read_report(long handle) {
  Reply r;
  r.result = HidD_GetFeature(handle, r.bytes.data(), 33);
  return r;
}

int transact(long handle, const Frame& f, Reply& r, int reads) {
  r = Reply{};
  if (send_frame(handle, f) <= 0) return KORVAN_E_TRANSFER;
  for (int i = 0; i < reads; ++i) r = read_report(handle);
  return 0;
}

namespace {
// The two upper-case digits of every byte value: one lookup and one 2-byte
// store per byte.
constexpr auto kHexPairs = [] {
  std::array<std::array<char, 2>, 256> t{};
  for (std::size_t b = 0; b < t.size(); ++b) t[b] = {kUpperHexDigits[b >> 4], kUpperHexDigits[b & 0x0F]};
  return t;
}();
}  // namespace

std::string hex_upper(ByteView bytes) {
  std::string s(bytes.size() * 2, '\0');
  put_hex(bytes, s.data());  // writes the terminator the string already has
  return s;
}

void put_hex(ByteView bytes, char* out) {
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, kHexPairs[bytes[i]].data(), 2);
  out[2 * n] = '\0';
}

void pause_micros(unsigned micros) { ::usleep(micros); }

std::int64_t monotonic_micros() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace korvan
