// Identity-card module commands: frames on the wire, status handling,
// bounded receive and the hex dump.
#include <cstring>

#include "idcard_test.h"

using ksim::report_hex;

namespace {

class IdModuleCommands : public idtest::IdCardTest {};

// Hex with an empty separator, one continuous run of digits, which is the form ReadIDMsgTest's
// dumps are compared against.
std::string hex_text(const std::uint8_t* p, std::size_t n) { return ksim::hex(p, n, ""); }

TEST_F(IdModuleCommands, FindSelectReadOnTheWire) {
  const auto& card = insert("resident");
  long h = open_reader();
  std::vector<unsigned char> buf(KORVAN_ID_RESPONSE_SIZE, 0xEE);
  const auto t0 = bus().now_us;
  EXPECT_EQ(PICC_Reader_ID_Request(h), 0);
  EXPECT_EQ(PICC_Reader_ID_Select(h), 0);
  EXPECT_EQ(PICC_Reader_ID_Read(h, buf.data()), 0);
  // One report per command, with the command code in the sixth byte; each frame is compared
  // exactly.
  EXPECT_EQ(sent_hex(), (std::vector<std::string>{report_hex("02 08 00 01 00 B0 B9"), report_hex("02 08 00 01 00 B1 B8"),
                                                  report_hex("02 08 00 01 00 B5 BC")}));
  // Busy while the module reads, then 27 + 40 * 31 + 15 = 1282 bytes in 42 reports.
  EXPECT_EQ(bus().received().size(), 2u + 400u + 42u);
  EXPECT_EQ(bus().now_us - t0, 400u * 2000u) << "busy polled every 2 ms";
  EXPECT_EQ(buf[0], 0x90);
  EXPECT_EQ(buf[1], 0x00);
  EXPECT_TRUE(std::equal(card.text.begin(), card.text.end(), buf.begin() + 2));
  EXPECT_TRUE(std::equal(card.photo.begin(), card.photo.end(), buf.begin() + 258));
  // The buffer is prefilled with 0xEE; everything after the 1282-byte reply must keep that value.
  EXPECT_EQ(buf[1282], 0xEE) << "nothing written past the reply";
  ICC_Reader_Close(h);
}

TEST_F(IdModuleCommands, StatusesOfFindAndSelect) {
  struct Case {
    std::uint8_t code;
    std::uint8_t status;
    long expected;
  };
  const Case cases[] = {
      {0xB0, 0x00, 0}, {0xB0, 0x01, -2}, {0xB0, 0x80, -2},
      // Select fails only on status 1; the module's other answers pass.
      {0xB1, 0x00, 0}, {0xB1, 0x01, -2}, {0xB1, 0x02, 0}, {0xB1, 0x80, 0},
  };
  long h = open_reader();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.code) << " status " << int(c.status));
    const std::uint8_t st = c.status;
    // Replaces the reader's handler for this command code with one that always answers with the
    // given error status.
    reader().replace(c.code, ksim::CommandDef{.name = "forced", .handle = [st](ksim::Reader&, const ksim::Request&) {
                                                return ksim::Response::error(st);
                                              }});
    EXPECT_EQ(c.code == 0xB0 ? PICC_Reader_ID_Request(h) : PICC_Reader_ID_Select(h), c.expected);
  }
  ICC_Reader_Close(h);
}

TEST_F(IdModuleCommands, ASilentReaderIsNotACard) {
  long h = open_reader();
  // With the device silent, find and select give -2, the same result as an absent card; the read
  // reports a transfer error, and readIDCard reports no card rather than a read of stale data.
  dev().faults.no_answer = true;
  std::vector<unsigned char> buf(KORVAN_ID_RESPONSE_SIZE);
  EXPECT_EQ(PICC_Reader_ID_Request(h), -2);
  EXPECT_EQ(PICC_Reader_ID_Select(h), -2);
  EXPECT_EQ(PICC_Reader_ID_Read(h, buf.data()), KORVAN_E_TRANSFER);
  auto info = record();
  char err[64] = {};
  EXPECT_EQ(readIDCard(h, info.get(), err), KORVAN_ID_NO_CARD);
  dev().faults.no_answer = false;
  ICC_Reader_Close(h);
}

TEST_F(IdModuleCommands, ReadFailuresPassTheLinkCodeThrough) {
  long h = open_reader();
  std::vector<unsigned char> buf(KORVAN_ID_RESPONSE_SIZE);
  ASSERT_EQ(PICC_Reader_ID_Request(h), 0);
  ASSERT_EQ(PICC_Reader_ID_Select(h), 0);
  module().read_status = ksim::idcard::kStatusReadFailed;
  EXPECT_EQ(PICC_Reader_ID_Read(h, buf.data()), KORVAN_E_STATUS);
  // A module that never stops being busy ends the wait instead of hanging.
  PICC_Reader_ID_Request(h);
  PICC_Reader_ID_Select(h);
  module().read_status = 0;
  // A million busy polls far exceed the caller's wait, so the read ends with the busy timeout
  // instead of looping.
  module().read_busy = 1000000;
  EXPECT_EQ(PICC_Reader_ID_Read(h, buf.data()), KORVAN_E_BUSY_TIMEOUT);
  ICC_Reader_Close(h);
}

TEST_F(IdModuleCommands, LongestAnnouncedReplyStaysInTheCallersBuffer) {
  // The module announces 65,535 bytes; the caller's buffer holds 1300.
  std::vector<std::uint8_t> big(0xFFFF);
  // Position-dependent bytes (i × 13 + 1), so a copy from the wrong offset shows as a mismatch.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13 + 1);
  module().read_reply = big;
  module().read_busy = 3;
  long h = open_reader();
  auto buf = std::make_unique<unsigned char[]>(KORVAN_ID_RESPONSE_SIZE);  // exact size: ASan sees overruns
  ASSERT_EQ(PICC_Reader_ID_Request(h), 0);
  ASSERT_EQ(PICC_Reader_ID_Select(h), 0);
  EXPECT_EQ(PICC_Reader_ID_Read(h, buf.get()), 0);
  // Only the first KORVAN_ID_RESPONSE_SIZE bytes reach the caller; the rest of the 65,535 must be
  // drained, or the next find would read leftover data.
  EXPECT_TRUE(std::equal(buf.get(), buf.get() + KORVAN_ID_RESPONSE_SIZE, big.begin()));
  // The whole run was read off the reader: the next command is answered in step.
  EXPECT_EQ(PICC_Reader_ID_Request(h), 0);
  ICC_Reader_Close(h);
}

TEST_F(IdModuleCommands, ShortReplyIsAFailedRead) {
  // 300 bytes is shorter than the 1282-byte layout, so both consumers must reject it rather than
  // read beyond it.
  module().read_reply = std::vector<std::uint8_t>(300, 0x41);
  long h = open_reader();
  auto info = record();
  char err[64] = {};
  std::vector<char> gen(513), pic(2049);
  EXPECT_EQ(readIDCard(h, info.get(), err), KORVAN_ID_READ_FAILED);
  EXPECT_EQ(ReadIDMsgTest(h, gen.data(), pic.data()), -4);
  ICC_Reader_Close(h);
}

TEST_F(IdModuleCommands, ReadIDMsgTestDumpsTextAndPhoto) {
  const auto& card = insert("J");
  long h = open_reader();
  // 256 text bytes give 512 hex digits and 1024 photo bytes give 2048; each buffer holds exactly
  // that plus a terminator.
  std::vector<char> gen(513, '#'), pic(2049, '#');
  ASSERT_EQ(ReadIDMsgTest(h, gen.data(), pic.data()), 0);
  EXPECT_EQ(std::string(gen.data()), hex_text(card.text.data(), card.text.size()));
  EXPECT_EQ(std::string(pic.data()), hex_text(card.photo.data(), card.photo.size()));
  EXPECT_EQ(std::string(gen.data()).size(), 512u);
  EXPECT_EQ(std::string(pic.data()).size(), 2048u);
  ICC_Reader_Close(h);
}

TEST_F(IdModuleCommands, ReadIDMsgTestFailures) {
  long h = open_reader();
  std::vector<char> gen(513, '#'), pic(2049, '#');
  module().card.reset();
  EXPECT_EQ(ReadIDMsgTest(h, gen.data(), pic.data()), -2);
  // On no card the message goes into the text buffer, and PicData keeps its '#'.
  EXPECT_STREQ(gen.data(), "无卡");
  EXPECT_EQ(pic[0], '#') << "PicData untouched";
  insert("resident");
  module().select_status = 1;
  EXPECT_EQ(ReadIDMsgTest(h, gen.data(), pic.data()), -4);
  module().select_status = 0;
  module().read_status = ksim::idcard::kStatusReadFailed;
  EXPECT_EQ(ReadIDMsgTest(h, gen.data(), pic.data()), -4);
  ICC_Reader_Close(h);
}

// Every consumer takes the text block after the module's two header bytes.
// Header bytes that would read as a character ("N") must not show up in any
// of them, and the type character must be found by all.
TEST_F(IdModuleCommands, ConsumersAgreeOnTheReplyLayout) {
  const auto& card = insert("resident");
  // A header that would decode as 'N' if taken as text; the name must still start at 李 for all
  // three consumers.
  module().reply_header = {'N', 0x00};
  long h = open_reader();

  auto info = record();
  char err[64] = {};
  ASSERT_EQ(readIDCard(h, info.get(), err), 0);
  EXPECT_STREQ(info->name, "李明华");

  char name[46] = {}, sex[8] = {}, nation[16] = {}, birth[8] = {}, address[106] = {}, certno[18] = {},
       dept[46] = {}, expire[8] = {}, msg[32] = {};
  unsigned char wlt[1024] = {};
  ASSERT_EQ(PICC_Reader_ReadIDMsg(h, nullptr, name, sex, nation, birth, address, certno, dept, expire, wlt, msg), 0);
  EXPECT_STREQ(name, "李明华");
  EXPECT_TRUE(std::equal(card.photo.begin(), card.photo.end(), wlt));

  std::vector<char> gen(513), pic(2049);
  ASSERT_EQ(ReadIDMsgTest(h, gen.data(), pic.data()), 0);
  // 李 (U+674E) dumped low byte first gives "4E67"; an off-by-two layout would start with the
  // header's "4E00".
  EXPECT_EQ(std::string(gen.data(), 4), "4E67") << "first character of the name, 李 = U+674E";
  ICC_Reader_Close(h);
}

}  // namespace
