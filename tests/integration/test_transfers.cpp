// Feature reports through libusb's Linux backend: control transfers
// submitted, reaped and, when the reader stays silent, discarded on libusb's
// timeout.
#include <libusb.h>

#include <chrono>
#include <cstring>
#include <numeric>

#include "usbfs_test.h"

namespace integration {
namespace {

using Calls = std::vector<std::string>;

class Transfers : public Usbfs {};

TEST_F(Transfers, BeepVersionAndSerial) {
  long h = open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(ICC_PosBeep(h, 0x10), 0);
  char version[101] = {};
  EXPECT_EQ(ICC_Reader_GetDeviceVersion(h, version), 0);
  EXPECT_STREQ(version, "KORVAN-R1 V2.31 2026-09-18");
  char serial[101] = {};
  EXPECT_EQ(Dev_ReadXuliehao(h, serial), 0);
  EXPECT_STREQ(serial, "KV2026120100042");
  EXPECT_EQ(reader().beeps, (std::vector<std::uint8_t>{0x10}));

  EXPECT_EQ(sent_hex(), (Calls{report_hex("02 08 00 02 00 B2 10 A8"), report_hex("02 08 00 01 00 10 46 5F"),
                               report_hex("02 08 00 01 00 14 1D")}));
  // Every report is a whole 32-byte control transfer with the reader's
  // request values: SET_REPORT value 0x0000, GET_REPORT value 0x3000.
  ASSERT_EQ(bus().transcript.size(), 7u);
  for (const auto& e : bus().transcript) {
    EXPECT_EQ(e.result, 32);
    EXPECT_EQ(e.value, e.dir == ksim::TranscriptEntry::Dir::Out ? 0x0000 : 0x3000);
  }
  // The serial number is read twice; the second read sees the same report.
  auto in = received_hex();
  ASSERT_EQ(in.size(), 4u);
  EXPECT_EQ(in[2], in[3]);
  EXPECT_EQ(in[3].substr(0, 14), "02 02 00 0F 00");
}

// A 101-byte command goes out as a run of four reports and a 100-byte reply
// comes back as one, through libusb; the reader is busy twice first.
TEST_F(Transfers, LongMessagesBothWays) {
  // An echo command: the reader answers with the parameters it was sent.
  reader().replace(0x5A, ksim::CommandDef{.name = "echo", .handle = [](ksim::Reader&, const ksim::Request& q) {
                                            return ksim::Response::ok(q.params);
                                          }});
  reader().busy_before_reply = 2;
  long h = open();
  ASSERT_GT(h, 0);

  std::vector<unsigned char> params(100);
  std::iota(params.begin(), params.end(), 1);
  std::vector<unsigned char> msg = {0x02, 0x08, 0x00, 101, 0x00, 0x5A};
  msg.insert(msg.end(), params.begin(), params.end());
  unsigned char check = 0;
  for (std::size_t i = 1; i < msg.size(); ++i) check ^= msg[i];
  msg.push_back(check);
  ASSERT_EQ(SetUsbMsg(h, msg.data(), static_cast<int>(msg.size())), 0);
  ASSERT_FALSE(reader().requests.empty());
  EXPECT_EQ(reader().requests.back().reports, 4u);
  EXPECT_EQ(reader().requests.back().params, ksim::Bytes(params.begin(), params.end()));
  auto out = sent_hex();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].substr(0, 20), "82 08 00 65 00 5A 01");
  EXPECT_EQ(out[1].substr(0, 5), "82 1B");  // message byte 32 = parameter 27
  EXPECT_EQ(out[2].substr(0, 5), "82 3A");
  EXPECT_EQ(out[3], report_hex("02 59 5A 5B 5C 5D 5E 5F 60 61 62 63 64 " + ksim::hex(&check, 1)));

  std::vector<unsigned char> buf(0xFFFF);
  unsigned int len = 0;
  ASSERT_EQ(GetUsbMsg(h, buf.data(), &len), 0);
  ASSERT_EQ(len, 100u);
  EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + 100), params);
  auto in = received_hex();
  ASSERT_EQ(in.size(), 6u) << "two busy reports, then four reports of data";
  EXPECT_EQ(in[0].substr(0, 8), "02 02 16");
  EXPECT_EQ(in[1].substr(0, 8), "02 02 16");
  EXPECT_EQ(in[2].substr(0, 17), "82 02 00 64 00 01");
  EXPECT_EQ(in[5].substr(0, 2), "02");
}

// The reader never answers a GET_REPORT: the URB stays in flight until
// libusb's 1000 ms timeout discards it, HidD_GetFeature passes libusb's
// timeout code on with a zeroed report, and GetUsbMsg turns the failed read
// into -15. The reader is usable again afterwards.
TEST_F(Transfers, UnansweredGetReportEndsInLibusbTimeout) {
  long h = open();
  ASSERT_GT(h, 0);
  dev().faults.no_answer = true;
  unsigned char rep[33];
  std::memset(rep, 0xEE, sizeof rep);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(HidD_GetFeature(h, rep, 33), LIBUSB_ERROR_TIMEOUT);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  EXPECT_EQ(std::count(rep, rep + 32, 0), 32);
  EXPECT_EQ(rep[32], 0xEE);
  EXPECT_EQ(bus().calls, (Calls{"DISCARDURB"}));

  unsigned char buf[64];
  unsigned int len = 7;
  EXPECT_EQ(GetUsbMsg(h, buf, &len), KORVAN_E_TRANSFER);
  EXPECT_EQ(len, 0u);
  ASSERT_EQ(bus().transcript.size(), 2u);
  for (const auto& e : bus().transcript) EXPECT_EQ(e.result, LIBUSB_ERROR_TIMEOUT);

  dev().faults.no_answer = false;
  char serial[101] = {};
  EXPECT_EQ(Dev_ReadXuliehao(h, serial), 0);
  EXPECT_STREQ(serial, "KV2026120100042");
}

// Forced transfer results reach the library as libusb reports them from the
// URB's status.
TEST_F(Transfers, ForcedResultsThroughUrbStatus) {
  struct Case {
    int forced;
    int seen;
  };
  const Case cases[] = {
      {LIBUSB_ERROR_PIPE, LIBUSB_ERROR_PIPE},     {LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE},
      {LIBUSB_ERROR_OVERFLOW, LIBUSB_ERROR_OVERFLOW}, {LIBUSB_ERROR_IO, LIBUSB_ERROR_IO},
      {LIBUSB_ERROR_OTHER, LIBUSB_ERROR_IO},      {0, 0},
      {5, 5},
  };
  long h = open();
  ASSERT_GT(h, 0);
  for (const auto& c : cases) {
    unsigned char frame[33] = {0x02, 0x08, 0x00, 0x01, 0x00, 0x14, 0x1D};
    dev().faults.set_results = {c.forced};
    EXPECT_EQ(HidD_SetFeature(h, frame, 33), c.seen) << "SET_REPORT forced " << c.forced;
    EXPECT_EQ(HidD_SetFeature(h, frame, 33), 32);
    unsigned char rep[32];
    dev().faults.get_results = {c.forced};
    EXPECT_EQ(HidD_GetFeature(h, rep, 33), c.seen) << "GET_REPORT forced " << c.forced;
    EXPECT_EQ(HidD_GetFeature(h, rep, 33), 32);
    EXPECT_EQ(rep[0], 0x02);
  }
  // A SET_REPORT that moves nothing fails a long message with -15.
  unsigned char beep[33] = {0x02, 0x08, 0x00, 0x02, 0x00, 0xB2, 0x10, 0xA8};
  dev().faults.set_results = {0};
  EXPECT_EQ(SetUsbMsg(h, beep, 8), KORVAN_E_TRANSFER);
  EXPECT_TRUE(reader().beeps.empty());
}

}  // namespace
}  // namespace integration
