// Frames and long messages, byte for byte on the wire.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "korvan.h"
#include "link/link.h"
#include "testing/testing.h"

using ksim::report_hex;

namespace {

class Frames : public ksim::SimTest {};

// Each frame is the start byte 02, then 08 00, a count byte, 00, the command, its parameters and
// an XOR check. For the beep, 08^00^02^00^B2^10 gives A8. For the serial number, 08^00^01^00^14
// gives 1D.
TEST_F(Frames, BuilderMatchesKnownFrames) {
  struct Case {
    const char* what;
    korvan::Frame frame;
    const char* wire;
  };
  const Case cases[] = {
      {"beep 0x10", korvan::Frame(0xB2).u8(0x10), "02 08 00 02 00 B2 10 A8"},
      {"serial number", korvan::Frame(0x14), "02 08 00 01 00 14 1D"},
      {"contactless request", korvan::Frame(0x41), "02 08 00 01 00 41 48"},
      {"version (N = 1)", korvan::Frame(0x10).u8(0x46).declared_n(1), "02 08 00 01 00 10 46 5F"},
      {"antenna 1 (N = 1)", korvan::Frame(0xF1).u8(0x01).declared_n(1), "02 08 00 01 00 F1 01 F9"},
      {"status, check from byte 2", korvan::Frame(0x77).u8(0x0C).declared_n(1).check_from_byte2(),
       "02 08 00 01 00 77 0C 7A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ksim::hex(c.frame.report()), report_hex(c.wire)) << c.what;
  }
}

// 25 parameters fill the report exactly. The command is at byte 5, the parameters at 6 to 30 and
// the check at 31. The count byte is 26, the command plus its parameters, and the check is the XOR
// of bytes 1 to 30.
TEST_F(Frames, ThirtyTwoByteFrameHasCheckAtByte31) {
  std::array<std::uint8_t, 25> params{};
  std::iota(params.begin(), params.end(), 1);
  korvan::Frame f(0x72);
  f.bytes(params.data(), params.size());
  auto m = f.build();
  ASSERT_EQ(m.size(), 32u);
  EXPECT_EQ(m[3], 26);
  std::uint8_t x = 0;
  for (int i = 1; i < 31; ++i) x ^= m[i];
  EXPECT_EQ(m[31], x);
}

TEST_F(Frames, PrimitivesUseTheReaderControlValues) {
  long h = open_reader();
  ASSERT_GT(h, 0);
  unsigned char frame[300] = {0x02, 0x08, 0x00, 0x01, 0x00, 0x14, 0x1D};
  // len is ignored: 32 bytes go out and 32 come back whatever it says.
  EXPECT_EQ(HidD_SetFeature(h, frame, 5), 32);
  unsigned char in[40];
  std::memset(in, 0xEE, sizeof in);
  EXPECT_EQ(HidD_GetFeature(h, in, 1000), 32);
  EXPECT_EQ(in[0], 0x02);
  EXPECT_EQ(in[32], 0xEE) << "only 32 bytes are written";
  // The transcript holds one control transfer per call. Its value field is 0x0000 for the request
  // sent and 0x3000 for the reply read.
  ASSERT_EQ(bus().transcript.size(), 2u);
  EXPECT_EQ(bus().transcript[0].value, 0x0000);
  EXPECT_EQ(bus().transcript[1].value, 0x3000);
  ICC_Reader_Close(h);
}

// A read that fails still clears all 32 bytes of the caller's buffer, and the libusb error code
// comes back unchanged.
TEST_F(Frames, FailedReadHandsBackZeros) {
  long h = open_reader();
  dev().faults.get_results = {LIBUSB_ERROR_IO};
  unsigned char in[32];
  std::memset(in, 0xEE, sizeof in);
  EXPECT_EQ(HidD_GetFeature(h, in, 33), LIBUSB_ERROR_IO);
  for (unsigned char b : in) EXPECT_EQ(b, 0);
  ICC_Reader_Close(h);
}

// With the global devh cleared, both primitives return before anything reaches the bus. The report
// read zeroes the buffer and gives LIBUSB_ERROR_NO_DEVICE. The long read sets the length to 0 and
// gives KORVAN_E_TRANSFER.
TEST_F(Frames, PrimitivesRefuseMissingHandlesInsteadOfCrashing) {
  devh = nullptr;
  unsigned char buf[32];
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(HidD_GetFeature(1, buf, 33), LIBUSB_ERROR_NO_DEVICE);
  for (unsigned char b : buf) EXPECT_EQ(b, 0);
  unsigned int len = 99;
  std::vector<unsigned char> big(0xFFFF);
  EXPECT_EQ(GetUsbMsg(1, big.data(), &len), KORVAN_E_TRANSFER);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(bus().transcript.empty());
}

TEST_F(Frames, RepliesAreReadThroughTheLastOpenedDevice) {
  auto& second = bus().add_reader(0x072B, 0x90D8);
  second.reader.serial = "SECOND";
  char dev[] = "USB1";
  long first = ICC_Reader_Open(dev);
  // ICC_Reader_Open1 takes the product id before the vendor id, so this opens the second reader,
  // 072b:90d8.
  long other = ICC_Reader_Open1(dev, 0x90D8, 0x072B);
  ASSERT_GT(first, 0);
  ASSERT_GT(other, 0);
  bus().clear_logs();
  // The request goes to `first`, the reply is read from the second reader.
  unsigned char frame[32] = {0x02, 0x08, 0x00, 0x01, 0x00, 0x14, 0x1D};
  HidD_SetFeature(first, frame, 33);
  unsigned char in[32] = {};
  EXPECT_LT(HidD_GetFeature(first, in, 33), 0) << "the second reader has nothing to answer";
  EXPECT_EQ(reader().requests.size(), 1u);
  EXPECT_TRUE(second.reader.requests.empty());
  ICC_Reader_Close(other);
  ICC_Reader_Close(first);
  // Both readers see the mix-up: one is read with nothing to say, the other
  // is reset with its reply never read.
  EXPECT_EQ(take_violations(), (std::vector<std::string>{
                                   "072b:90d8: read with no reply to read",
                                   "422f:4771: reset with 1 of 1 reports of the reply to serial unread"}));
}

// ---------------------------------------------------------------- SetUsbMsg

struct RunCase {
  // Length of the message handed to SetUsbMsg.
  int len;
  std::vector<int> report_payloads;  // message bytes carried by each report
};

class LongSend : public ksim::SimTest, public ::testing::WithParamInterface<RunCase> {};

// The message is 0x02 followed by the fill bytes 2, 3, 4 and so on. It is rebuilt from the
// captured reports and compared with what was sent.
TEST_P(LongSend, SplitsIntoReports) {
  const RunCase c = GetParam();
  long h = open_reader();
  // A serial-number frame padded with message bytes the firmware cannot
  // parse as one command: only the report split is checked here.
  std::vector<unsigned char> msg(static_cast<std::size_t>(c.len));
  for (int i = 0; i < c.len; ++i) msg[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i + 1);
  msg[0] = 0x02;
  ASSERT_EQ(SetUsbMsg(h, msg.data(), c.len), 0);
  auto sent = bus().sent();
  ASSERT_EQ(sent.size(), c.report_payloads.size());
  // Rebuild the message from the reports: the first carries message bytes
  // 1..31 after its marker, each further one the next bytes after its marker.
  std::vector<unsigned char> joined{msg[0]};
  for (std::size_t r = 0; r < sent.size(); ++r) {
    SCOPED_TRACE("report " + std::to_string(r));
    // Every report but the last is marked 0x82 and the last one 0x02, so a message of 32 bytes
    // goes out as a single report marked 0x02.
    EXPECT_EQ(sent[r][0], r + 1 == sent.size() ? 0x02 : 0x82);
    // The first report's marker stands in for message byte 0, so that report carries one byte
    // fewer after its marker than its payload count. For len 33 the two reports carry 31 bytes and
    // 1 byte after their markers.
    const std::size_t carried = static_cast<std::size_t>(c.report_payloads[r]) - (r == 0 ? 1 : 0);
    joined.insert(joined.end(), sent[r].begin() + 1, sent[r].begin() + 1 + static_cast<std::ptrdiff_t>(carried));
    EXPECT_TRUE(std::all_of(sent[r].begin() + 1 + static_cast<std::ptrdiff_t>(carried), sent[r].end(),
                            [](std::uint8_t b) { return b == 0; }))
        << "zero padding";
  }
  joined[0] = msg[0];
  EXPECT_EQ(joined, msg);
  if (c.len > 32) {
    EXPECT_EQ(msg[0], 0x82) << "the caller's first byte becomes the run marker";
  }
  // The payload is no command: the firmware refuses it and says why.
  std::vector<unsigned char> answer(64);
  unsigned int len = 0;
  // The violation quotes 02 02 03 because msg[1] and msg[2] hold 2 and 3 from the fill pattern.
  EXPECT_EQ(GetUsbMsg(h, answer.data(), &len), KORVAN_E_STATUS);
  EXPECT_EQ(take_violations(), std::vector<std::string>{"422f:4771: bad request header 02 02 03"});
  ICC_Reader_Close(h);
}

// Each further report carries 31 message bytes, so 100 bytes take 32 + 31 + 31 + 6 in four
// reports. The cases are named len32, len33 and so on.
INSTANTIATE_TEST_SUITE_P(Lengths, LongSend,
                         ::testing::Values(RunCase{32, {32}}, RunCase{33, {32, 1}}, RunCase{63, {32, 31}},
                                           RunCase{64, {32, 31, 1}}, RunCase{100, {32, 31, 31, 6}}),
                         [](const auto& info) { return "len" + std::to_string(info.param.len); });

// A 64-byte message needs three reports. The first moves its 32 bytes and the second moves none,
// and that alone makes SetUsbMsg give KORVAN_E_TRANSFER.
TEST_F(Frames, SetUsbMsgReportsATransferThatMovesNothing) {
  long h = open_reader();
  unsigned char msg[64] = {0x02};
  dev().faults.set_results = {32, 0};
  EXPECT_EQ(SetUsbMsg(h, msg, 64), KORVAN_E_TRANSFER);
  ICC_Reader_Close(h);
}

// ---------------------------------------------------------------- GetUsbMsg

std::vector<std::uint8_t> pattern(std::size_t n) {
  // Byte i is i*7+3 cut to 8 bits, so byte 37 is 262 mod 256 = 6.
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

class LongReceive : public ksim::SimTest {
 protected:
  // Makes the reader answer the serial-number command with `reps`.
  long arm(std::vector<ksim::Report> reps) {
    // The replacement handler returns the given reports as they are. The serial-number frame sent
    // afterwards makes the reader hold them for the next read of a message.
    reader().replace(0x14, ksim::CommandDef{.name = "serial", .handle = [reps](ksim::Reader&, const ksim::Request&) {
                                              return ksim::Response::raw_reports(reps);
                                            }});
    long h = open_reader();
    korvan::send_frame(h, korvan::Frame(0x14));
    return h;
  }
};

// A run puts 27 data bytes in its first report, after five header bytes, and 31 in each further
// report. So 100 bytes take 27 + 31 + 31 + 11, which is four reports.
TEST_F(LongReceive, HundredBytesFromFourReports) {
  auto data = pattern(100);
  long h = arm(ksim::standard_reports(0, data));
  std::vector<unsigned char> buf(0xFFFF, 0xEE);
  unsigned int len = 0;
  ASSERT_EQ(GetUsbMsg(h, buf.data(), &len), 0);
  EXPECT_EQ(len, 100u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
  EXPECT_EQ(bus().received().size(), 4u);
  ICC_Reader_Close(h);
}

TEST_F(LongReceive, TwentySevenByteRunStillReadsASecondReport) {
  // Byte 3 is the low byte of the announced length and byte 4 the high byte. The 0x82 marker says
  // more reports follow even though the 27 bytes already fit in this one.
  ksim::Report first{0x82, 0x02, 0x00, 27, 0x00};
  for (int i = 0; i < 27; ++i) first[5 + i] = static_cast<std::uint8_t>(i);
  ksim::Report second{0x02, 0xAA, 0xBB};
  long h = arm({first, second});
  std::vector<unsigned char> buf(0xFFFF, 0xEE);
  unsigned int len = 0;
  ASSERT_EQ(GetUsbMsg(h, buf.data(), &len), 0);
  EXPECT_EQ(len, 27u);
  EXPECT_EQ(buf[26], 26);
  EXPECT_EQ(buf[27], 0xEE) << "nothing appended from the last report";
  EXPECT_EQ(bus().received().size(), 2u);
  ICC_Reader_Close(h);
}

// A single report marked 0x02 announces 40 bytes but holds only 27, at bytes 5 to 31. The other 13
// of the 40 come back as zeros, and nothing past byte 40 is written.
TEST_F(LongReceive, SingleReportAnnouncingMoreThanItHoldsReadsZerosPastTheReport) {
  ksim::Report r{0x02, 0x02, 0x00, 40};
  for (int i = 5; i < 32; ++i) r[static_cast<std::size_t>(i)] = 0x11;
  long h = arm({r});
  std::vector<unsigned char> buf(0xFFFF, 0xEE);
  unsigned int len = 0;
  ASSERT_EQ(GetUsbMsg(h, buf.data(), &len), 0);
  EXPECT_EQ(len, 40u);
  EXPECT_EQ(buf[26], 0x11);
  for (int i = 27; i < 40; ++i) EXPECT_EQ(buf[static_cast<std::size_t>(i)], 0) << i;
  EXPECT_EQ(buf[40], 0xEE);
  ICC_Reader_Close(h);
}

// Each poll that finds the reader busy sleeps 2 ms of virtual time, so 30 busy answers cost 30 *
// 2000 = 60,000 microseconds.
TEST_F(LongReceive, BusyIsPolledEveryTwoMilliseconds) {
  auto resp = ksim::standard_reports(0, pattern(5));
  reader().busy_before_reply = 30;
  long h = arm(resp);
  const auto t0 = bus().now_us;
  std::vector<unsigned char> buf(0xFFFF);
  unsigned int len = 0;
  ASSERT_EQ(GetUsbMsg(h, buf.data(), &len), 0);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(bus().now_us - t0, 30u * 2000u);
  ICC_Reader_Close(h);
}

// A long card operation keeps the reader busy for tens of seconds; the wait
// is bounded by time (two minutes on the monotonic clock), not by a count of
// polls. The clock runs on the virtual time the polls sleep.
TEST_F(LongReceive, BusyWaitLastsTwoMinutes) {
  struct Case {
    const char* what;
    int busy_reports;  // -1: busy for ever
    int rc;
    std::uint64_t min_us, max_us;
  };
  // A reader that stays busy must give KORVAN_E_BUSY_TIMEOUT after at least 110 s and at most 120
  // s plus one 2 ms poll.
  const Case cases[] = {
      // 50,000 polls of 2 ms: 100 s of virtual time.
      {"busy for 100 s", 50000, 0, 100'000'000, 100'000'000},
      {"busy for ever", -1, KORVAN_E_BUSY_TIMEOUT, 110'000'000, 120'002'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh bus and reader, so no busy count carries over. dev_ must point at the
    // new device before arm uses reader().
    bus().reset();
    dev_ = &bus().add_reader();
    reader().busy_before_reply = c.busy_reports < 0 ? 0 : c.busy_reports;
    reader().stay_busy = c.busy_reports < 0;
    long h = arm(ksim::standard_reports(0, pattern(5)));
    const auto t0 = bus().now_us;
    std::vector<unsigned char> buf(0xFFFF);
    unsigned int len = 0;
    EXPECT_EQ(GetUsbMsg(h, buf.data(), &len), c.rc);
    const auto waited = bus().now_us - t0;
    EXPECT_GE(waited, c.min_us);
    EXPECT_LE(waited, c.max_us);
    reader().stay_busy = false;
    ICC_Reader_Close(h);
  }
}

// One broken reply: the reports the reader sends, a fault set on the device, and the code and
// length get_msg must give.
struct HostileCase {
  const char* what;
  std::vector<ksim::Report> reply;
  std::function<void(ksim::Device&)> fault;
  int rc;
  // What get_msg stores as the length. For a reply that is too long, this is the announced length,
  // not the number of bytes kept.
  std::size_t len;
};

TEST_F(LongReceive, HostileAndBrokenRepliesGiveClearCodes) {
  auto big = ksim::standard_reports(0, pattern(300));
  const HostileCase cases[] = {
      {"reader stays busy", big, [](ksim::Device& d) { d.reader.stay_busy = true; }, KORVAN_E_BUSY_TIMEOUT, 0},
      {"read moves nothing", big, [](ksim::Device& d) { d.faults.get_results = {0}; }, KORVAN_E_TRANSFER, 0},
      {"read fails", big, [](ksim::Device& d) { d.faults.get_results = {LIBUSB_ERROR_IO}; }, KORVAN_E_TRANSFER, 0},
      {"continuation read fails", big,
       [](ksim::Device& d) { d.faults.get_results = {ksim::kPass, LIBUSB_ERROR_TIMEOUT}; }, KORVAN_E_TRANSFER, 300},
      {"reader never answers", big, [](ksim::Device& d) { d.faults.no_answer = true; }, KORVAN_E_TRANSFER, 0},
      {"unknown marker", {ksim::Report{0x55, 0x02, 0x00, 10, 0, 1, 2, 3}}, nullptr, KORVAN_E_HEADER, 0},
      {"reader status", {ksim::Report{0x02, 0x02, 0x6F}}, nullptr, KORVAN_E_STATUS, 0},
      {"run announcing 65535 into 64 bytes", ksim::standard_reports(0, pattern(0xFFFF)), nullptr,
       KORVAN_E_REPLY_TOO_LONG, 0xFFFF},
      {"single report announcing 255 into 64 bytes", {ksim::Report{0x02, 0x02, 0x00, 0xFF}}, nullptr,
       KORVAN_E_REPLY_TOO_LONG, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bus().reset();
    dev_ = &bus().add_reader();
    long h = arm(c.reply);
    // The fault is set after arm, so the request frame has already gone out and only the reads are
    // affected.
    if (c.fault) c.fault(dev());
    // The buffer is exactly 64 bytes so the sanitizer sees any overrun.
    auto buf = std::make_unique<std::uint8_t[]>(64);
    // Starting from 12345 shows that get_msg sets the length on every path, including those that
    // fail before any length is known.
    std::size_t len = 12345;
    EXPECT_EQ(korvan::get_msg(h, buf.get(), 64, &len), c.rc);
    EXPECT_EQ(len, c.len);
    dev().reader.stay_busy = false;
    dev().faults = {};
    ICC_Reader_Close(h);
  }
}

// A 200-byte reply is read into 50 bytes. The first 50 are kept, and the rest of the run is still
// read, 27 + 5 * 31 + 18 = 200 in seven reports, so no report of it is left for the next command.
TEST_F(LongReceive, TooLongReplyIsDrainedSoTheNextExchangeStaysInStep) {
  long h = arm(ksim::standard_reports(0, pattern(200)));
  std::uint8_t buf[50];
  std::size_t len = 0;
  EXPECT_EQ(korvan::get_msg(h, buf, sizeof buf, &len), KORVAN_E_REPLY_TOO_LONG);
  auto data = pattern(200);
  EXPECT_TRUE(std::equal(buf, buf + 50, data.begin())) << "the first bytes are kept";
  EXPECT_EQ(bus().received().size(), 7u) << "27 + 5 * 31 + 18: the whole run was read";
  ICC_Reader_Close(h);
}

}  // namespace
