// Beep, version, serial number, antenna, message file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "korvan.h"
#include "testing/testing.h"

using ksim::report_hex;

namespace {

class Utilities : public ksim::SimTest {};

// The beep frame counts 2 for its command and parameter, while the antenna and version frames say
// 1 although they also carry a parameter. The serial-number request is sent once but its reply is
// read twice, which gives five reads for four commands.
TEST_F(Utilities, FramesOnTheWire) {
  long h = open_reader();
  ASSERT_GT(h, 0);
  char buf[128] = {};
  ICC_PosBeep(h, 0x10);
  ICC_SetTianxian(h, 1);
  ICC_Reader_GetDeviceVersion(h, buf);
  Dev_ReadXuliehao(h, buf);
  EXPECT_EQ(sent_hex(), (std::vector<std::string>{report_hex("02 08 00 02 00 B2 10 A8"), report_hex("02 08 00 01 00 F1 01 F9"),
                                                  report_hex("02 08 00 01 00 10 46 5F"),
                                                  report_hex("02 08 00 01 00 14 1D")}));
  EXPECT_EQ(reader().beeps, std::vector<std::uint8_t>{0x10});
  EXPECT_EQ(reader().antenna, 1);
  EXPECT_EQ(bus().received().size(), 5u) << "the serial number is read twice";
  ICC_Reader_Close(h);
}

// Only the 16 characters of the serial number are copied. buf[16] keeps its '#', so no terminator
// follows them.
TEST_F(Utilities, SerialNumberLeavesTheRestOfTheBufferAlone) {
  reader().serial = "0123456789ABCDEF";
  long h = open_reader();
  char buf[100];
  std::memset(buf, '#', sizeof buf);
  ASSERT_EQ(Dev_ReadXuliehao(h, buf), 0);
  EXPECT_EQ(std::string(buf, 16), "0123456789ABCDEF");
  EXPECT_EQ(buf[16], '#');
  ICC_Reader_Close(h);
}

// The 70-character version spans more than one report and is joined in order. buf is zero-filled
// with one spare byte so that the result reads as a C string.
TEST_F(Utilities, VersionOverSeveralReportsIsJoinedAndBounded) {
  std::string longv(70, 'v');
  for (std::size_t i = 0; i < longv.size(); ++i) longv[i] = static_cast<char>('A' + i % 26);
  reader().version = longv;
  long h = open_reader();
  char buf[101] = {};
  ASSERT_EQ(ICC_Reader_GetDeviceVersion(h, buf), 0);
  EXPECT_EQ(std::string(buf), longv);
  // A version text longer than the 100 bytes callers provide is cut there.
  reader().version = std::string(300, 'x');
  auto big = std::make_unique<char[]>(100);
  std::memset(big.get(), 0, 100);
  ASSERT_EQ(ICC_Reader_GetDeviceVersion(h, big.get()), 0);
  EXPECT_EQ(std::string(big.get(), 100), std::string(100, 'x'));
  ICC_Reader_Close(h);
}

// The same raw reply is given to version (0x10), serial number (0x14) and antenna (0xF1). Status
// 0x31 comes back as the code from version and serial number but as -1 from the antenna. The
// antenna call gives 0 for every header fault, and a wrong byte 0 passes for the version only.
TEST_F(Utilities, ReplyFailures) {
  struct Case {
    const char* what;
    ksim::Report reply;
    long version, serial, antenna;
  };
  const Case cases[] = {
      {"status 0x31", {0x02, 0x02, 0x31}, 0x31, 0x31, -1},
      {"byte 1 wrong", {0x02, 0x07, 0x00}, KORVAN_E_HEADER, KORVAN_E_HEADER, 0},
      {"byte 0 wrong", {0x05, 0x02, 0x00, 2, 0, 'o', 'k'}, 0, KORVAN_E_HEADER, 0},
      {"zeroed report (failed read)", {}, KORVAN_E_HEADER, KORVAN_E_HEADER, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::uint8_t code : {0x10, 0x14, 0xF1}) {
      auto def = ksim::CommandDef{.name = "x",
                                  .declared_n = code == 0x14 ? -1 : 1,
                                  .params = code == 0x14 ? -1 : 1,
                                  .handle = [&c, code](ksim::Reader&, const ksim::Request&) {
                                    auto r = ksim::Response::raw_reports({c.reply});
                                    r.rereads = code == 0x14 ? 1 : 0;  // the serial number is read twice
                                    return r;
                                  }};
      reader().replace(code, def);
    }
    long h = open_reader();
    char buf[100] = {};
    EXPECT_EQ(ICC_Reader_GetDeviceVersion(h, buf), c.version);
    EXPECT_EQ(Dev_ReadXuliehao(h, buf), c.serial);
    EXPECT_EQ(ICC_SetTianxian(h, 2), c.antenna);
    ICC_Reader_Close(h);
  }
}

// After a successful read, the last bus call is libusb_exit. When the second of the serial
// number's two reads fails, the zeroed report gives KORVAN_E_HEADER and the context is still
// ended.
TEST_F(Utilities, IReadDevUidOpensReadsAndCloses) {
  char out[100] = {};
  ASSERT_EQ(iReadDevUid(out), 0);
  EXPECT_EQ(std::string(out), reader().serial);
  EXPECT_EQ(bus().live_contexts, 0);
  EXPECT_EQ(bus().calls.back(), "libusb_exit");
  // Bad reply: still closed.
  dev().faults.get_results = {ksim::kPass, LIBUSB_ERROR_IO};
  EXPECT_EQ(iReadDevUid(out), KORVAN_E_HEADER);
  EXPECT_EQ(bus().live_contexts, 0);
}

// With no reader on the bus, iReadDevUid gives KORVAN_E_OPEN and writes its error text into out as
// a terminated string. The standard output it prints is captured and dropped.
TEST_F(Utilities, IReadDevUidWithoutReader) {
  bus().reset();
  char out[100];
  std::memset(out, '#', sizeof out);
  testing::internal::CaptureStdout();
  EXPECT_EQ(iReadDevUid(out), KORVAN_E_OPEN);
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(out, "读卡器连接错误");
}

// RMsg and WMsg use the current directory, so the test works in its own temporary directory and
// switches back before deleting it. A read before any write gives eighteen '0' characters and a
// terminator. After "0000000001" and "4294967295XYZ" are written, the first 19 bytes read are
// "0000000001429496729", with no terminator.
TEST_F(Utilities, MessageFile) {
  auto dir = std::filesystem::temp_directory_path() / ("korvan-msg-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  char msg[32];
  std::memset(msg, '#', sizeof msg);
  RMsg(msg);
  EXPECT_EQ(std::string(msg, 19), std::string("000000000000000000\0", 19));
  char a[] = "0000000001";
  char b[] = "4294967295XYZ";
  WMsg(a);
  WMsg(b);
  std::memset(msg, '#', sizeof msg);
  RMsg(msg);
  EXPECT_EQ(std::string(msg, 19), "00000000014294967295XYZ" + std::string() == "" ? "" : std::string("0000000001429496729"));
  EXPECT_EQ(msg[19], '#') << "no terminator is added";
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}

}  // namespace
