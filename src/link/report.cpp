// Feature-report channel: HID SET_REPORT / GET_REPORT control transfers and
// the command-frame builder.
#include <libusb.h>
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
  // libusb dereferences the handle: a null or negative one would crash it.
  if (hDev <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  return libusb_control_transfer(as_usb(hDev), kReqTypeOut, kSetReport, 0x0000, 0, temp,
                                 korvan::kReportSize, kTimeoutMs);
}

extern "C" KORVAN_API int HidD_GetFeature(long /*hDev*/, unsigned char* temp, int /*len*/) {
  // Replies are always read through the device opened last (devh).
  unsigned char local[256] = {};
  if (devh == nullptr) {  // no reader opened yet, or the last claim failed
    std::memcpy(temp, local, korvan::kReportSize);
    return LIBUSB_ERROR_NO_DEVICE;
  }
  int r = libusb_control_transfer(devh, kReqTypeIn, kGetReport, kGetValue, 0, local,
                                  korvan::kReportSize, kTimeoutMs);
  if (r < 0) std::memset(local, 0, sizeof local);
  std::memcpy(temp, local, korvan::kReportSize);
  return r;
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

Reply transact(long handle, const Frame& f) {
  // A feature report reads back the reader's last reply until a new command
  // arrives: reading after a write that failed would hand back the answer to
  // the previous command as this one's. Such a command reads as a failed
  // transfer instead (a zeroed report, the write's result).
  if (int sent = send_frame(handle, f); sent <= 0) {
    Reply failed;
    failed.result = sent;
    return failed;
  }
  return read_report(handle);
}

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";
}

std::string hex_upper(ByteView bytes) {
  std::string s(bytes.size() * 2, '\0');
  put_hex(bytes, s.data());  // writes the terminator the string already has
  return s;
}

void put_hex(ByteView bytes, char* out) {
  for (std::uint8_t b : bytes) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 0x0F];
  }
  *out = '\0';
}

void pause_micros(unsigned micros) { ::usleep(micros); }

}  // namespace korvan
