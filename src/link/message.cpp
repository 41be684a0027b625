// Long messages: commands and replies that do not fit one report travel as a
// run of reports. Outgoing: the first report carries message bytes 0..31 with
// marker 0x82, each further report 31 bytes after its marker, the last one
// marker 0x02. Incoming: the first report of a run (marker 0x82) carries a
// 16-bit total length and 27 data bytes, each further report 31 data bytes.
#include <algorithm>
#include <cstring>

#include "link/link.h"

namespace korvan {

// A transfer that fails (a negative libusb result) is reported like one that
// moves nothing: either way the reader did not get the report, and callers
// must not go on to wait for a reply to it.
int put_msg(long handle, ByteView msg) {
  Report rep{};
  if (msg.size() <= kReportSize) {
    std::copy(msg.begin(), msg.end(), rep.begin());
    return send_report(handle, rep) <= 0 ? KORVAN_E_TRANSFER : 0;
  }
  std::copy_n(msg.begin(), kReportSize, rep.begin());
  rep[0] = kMarkMore;
  if (send_report(handle, rep) <= 0) return KORVAN_E_TRANSFER;
  std::size_t pos = kReportSize;
  while (msg.size() - pos >= kReportSize) {
    rep.fill(0);
    rep[0] = kMarkMore;
    std::copy_n(msg.begin() + pos, kReportSize - 1, rep.begin() + 1);
    if (send_report(handle, rep) <= 0) return KORVAN_E_TRANSFER;
    pos += kReportSize - 1;
  }
  rep.fill(0);
  rep[0] = kMarkLast;
  std::copy(msg.begin() + pos, msg.end(), rep.begin() + 1);
  return send_report(handle, rep) <= 0 ? KORVAN_E_TRANSFER : 0;
}

int put_frame(long handle, const Frame& f) {
  if (f.too_long()) return KORVAN_E_FRAME_TOO_LONG;
  Bytes m = f.build();
  return put_msg(handle, m);
}

int wait_not_busy(long handle, Reply& r) {
  if (r.status() != kStatusBusy) return 0;
  const std::int64_t start = monotonic_micros();
  while (r.status() == kStatusBusy) {
    if (monotonic_micros() - start >= kBusyLimitMicros) return KORVAN_E_BUSY_TIMEOUT;
    pause_micros(kBusyPollMicros);
    r = read_report(handle);
  }
  return 0;
}

namespace {

// Reads the further reports of a run whose first report has been taken:
// `remaining` data bytes follow, 31 after each marker.
int read_run_rest(long handle, std::size_t remaining, Sink& sink, bool closing_report) {
  if (remaining == 0 && !closing_report) return 0;
  for (;;) {
    Reply c = read_report(handle);
    if (c.result <= 0) return KORVAN_E_TRANSFER;
    const std::size_t n = std::min(remaining, kRunDataPerReport);
    sink.put(c.data(1, n));
    remaining -= n;
    if (remaining == 0) return 0;
  }
}

}  // namespace

int take_reply(long handle, const Reply& first, const ReplyShape& shape, Sink& sink, std::size_t* length) {
  *length = 0;
  const bool run = first.marker() == kMarkMore;
  if (!run && first.marker() != kMarkLast) return KORVAN_E_HEADER;
  const std::size_t announced = run ? first.len16() : first.len8();
  if (announced < shape.counted_header) return KORVAN_E_HEADER;
  const std::size_t total = announced - shape.counted_header;
  *length = total;
  if (!run) {
    sink.put(first.data(shape.data_at, total));
    sink.pad_to(total);
    return 0;
  }
  const std::size_t in_first = std::min(total, kReportSize - shape.data_at);
  sink.put(first.data(shape.data_at, in_first));
  return read_run_rest(handle, total - in_first, sink, shape.closing_report);
}

int get_msg(long handle, std::uint8_t* buf, std::size_t cap, std::size_t* len, std::uint8_t* status) {
  *len = 0;
  Reply r = read_report(handle);
  // A transfer that failed (negative) or moved nothing is a failure: the
  // zeroed report it leaves would otherwise read as an empty success.
  if (r.result <= 0) return KORVAN_E_TRANSFER;
  if (int rc = wait_not_busy(handle, r); rc != 0) return rc;
  if (r.result <= 0) return KORVAN_E_TRANSFER;
  if (r.status() != 0) {
    if (status) *status = r.status();
    return KORVAN_E_STATUS;
  }
  Sink sink(buf, cap);
  if (int rc = take_reply(handle, r, kLongReply, sink, len); rc != 0) {
    if (rc == KORVAN_E_HEADER) *len = 0;
    return rc;
  }
  return sink.overflowed() ? KORVAN_E_REPLY_TOO_LONG : 0;
}

}  // namespace korvan

extern "C" KORVAN_API int SetUsbMsg(long hDev, unsigned char* sendBuffer, int len) {
  return korvan::guarded([&] {
    if (len <= 0) return korvan::put_msg(hDev, {});
    if (len > static_cast<int>(korvan::kReportSize)) sendBuffer[0] = korvan::kMarkMore;
    return korvan::put_msg(hDev, korvan::ByteView(sendBuffer, static_cast<std::size_t>(len)));
  });
}

extern "C" KORVAN_API int GetUsbMsg(long hDev, unsigned char* getBuffer, unsigned int* getLen) {
  return korvan::guarded([&] {
    std::size_t n = 0;
    int rc = korvan::get_msg(hDev, getBuffer, 0xFFFF, &n);
    *getLen = static_cast<unsigned int>(n);
    return rc;
  });
}
