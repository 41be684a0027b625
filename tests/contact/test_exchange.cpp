// Contact APDU exchange (command 0x72) through the plain, pausing and
// wide-slot routes, byte for byte on the wire.
#include <cstring>
#include <numeric>

#include "contact/contact.h"
#include "contact/contact_test.h"

namespace {

using contact_test::Bytes;
using contact_test::ContactTest;
using contact_test::ScriptedCard;
using contact_test::text;
using ksim::report_hex;
namespace kc = ksim::contact;

// Empty fixture: the tests reach the simulated bus, reader, card slots and handles through the
// helpers ContactTest gives them.
class Exchange : public ContactTest {};

// Builds SELECT by name. The vector starts zeroed, so CLA and P2 stay 00; INS is A4, P1 is 04, Lc
// is the name length and the name follows as data. For "1PAY.SYS.DDF01" (14 bytes) that is 5 + 14
// = 19 bytes with Lc 0E. A name over 255 bytes would wrap in the one-byte Lc.
Bytes select_by_name(const Bytes& name) {
  Bytes apdu(5 + name.size());
  apdu[1] = 0xA4;
  apdu[2] = 0x04;
  apdu[4] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), apdu.begin() + 5);
  return apdu;
}

// A 19-byte APDU to the user card on the plain route. The whole frame and its trailing zero fit in
// a single report marked 02.
TEST_F(Exchange, NineteenByteSelectIsOneReport) {
  auto card = card_in(kc::kUser);
  card->add_df(card->mf(), 0x2000, text("1PAY.SYS.DDF01"));
  long h = open_powered();
  Bytes apdu = select_by_name(text("1PAY.SYS.DDF01"));
  ASSERT_EQ(apdu.size(), 19u);
  std::vector<unsigned char> resp(0xFFFF);
  // FCI: 6F 10 84 0E name, then 90 00.
  EXPECT_EQ(ICC_Reader_Application(h, 0x01, 19, apdu.data(), resp.data()), 18 + 2);
  EXPECT_EQ(ksim::hex(resp.data(), 20), "6F 10 84 0E " + ksim::hex(text("1PAY.SYS.DDF01")) + " 90 00");
  // Report layout as seen in these tests: the marker, 08 00, a length equal to the APDU length
  // plus 3 (0x16 for 19 bytes), 00, the command 72, the slot byte at offset 6 (0C for the user
  // card), 00, then the APDU.
  ASSERT_EQ(bus().sent().size(), 1u);
  // Frame of 28 bytes and the 0x00 that follows it (message length 29).
  EXPECT_EQ(sent_hex()[0], report_hex("02 08 00 16 00 72 0C 00 00 A4 04 00 0E 31 50 41 59 2E 53 59 53 2E 44 44 46 "
                                      "30 31 A9 00"));
  ICC_Reader_Close(h);
}

// The frame string below fills the first report after its marker. On the plain route the trailing
// 0x00 goes alone into a second report, and the first is marked 82 because another follows. The
// wide route sends no trailing zero and needs only one report marked 02.
TEST_F(Exchange, TwentyThreeByteApduIsTwoReportsPlainAndOneWide) {
  auto card = card_in(kc::kUser);
  card->add_df(card->mf(), 0x2001, text("KORVAN.TEST.APP.18"));
  long h = open_powered();
  Bytes apdu = select_by_name(text("KORVAN.TEST.APP.18"));
  ASSERT_EQ(apdu.size(), 23u);
  const std::string frame =
      "08 00 1A 00 72 0C 00 00 A4 04 00 12 4B 4F 52 56 41 4E 2E 54 45 53 54 2E 41 50 50 2E 31 38 A1";
  std::vector<unsigned char> resp(0xFFFF);

  // 24 = 6F 14 84 12 and the 18 name bytes, plus 90 00.
  EXPECT_EQ(ICC_Reader_Application(h, 0x01, 23, apdu.data(), resp.data()), 24);
  // Message of 33 bytes: the 32-byte frame, then the trailing 0x00 alone.
  EXPECT_EQ(sent_hex(), (std::vector<std::string>{report_hex("82 " + frame), report_hex("02 00")}));

  // Only the bus log is cleared, so the wide call's reports are compared alone, while the card's
  // command log keeps both APDUs.
  bus().clear_logs();
  EXPECT_EQ(ICC_Reader_ApplicationBE(h, 0x01, 23, apdu.data(), resp.data()), 24);
  EXPECT_EQ(sent_hex(), (std::vector<std::string>{report_hex("02 " + frame)}));
  // Both routes deliver the same APDU to the card; only the reports on the wire differ.
  EXPECT_EQ(card->commands().size(), 2u);
  EXPECT_EQ(card->commands()[0], apdu);
  EXPECT_EQ(card->commands()[1], apdu);
  ICC_Reader_Close(h);
}

// A 45-byte APDU to SAM 1 (slot 0x11, slot byte 0x0D) on the wide route. The length field is 0x30
// = 45 + 3. The report marked 82 carries the head of the frame; the one marked 02 carries APDU
// bytes 14..28 and the frame's last byte, with no trailing zero.
TEST_F(Exchange, FortyFiveByteWideRunToSam1) {
  long h = open_powered(0x11);
  Bytes apdu{0xBF, 0xDE, 0x67, 0x08, 0x28};
  for (int i = 1; i <= 40; ++i) apdu.push_back(static_cast<std::uint8_t>(i));
  std::vector<unsigned char> resp(0xFFFF);
  // A return of 2 means only the status word came back.
  EXPECT_EQ(ICC_Reader_ApplicationBE(h, 0x11, 45, apdu.data(), resp.data()), 2);
  EXPECT_EQ(resp[0], 0x6D) << "the generic SAM knows no BF DE";
  EXPECT_EQ(sent_hex(),
            (std::vector<std::string>{
                report_hex("82 08 00 30 00 72 0D 00 BF DE 67 08 28 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
                           "10 11 12 13"),
                report_hex("02 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 26 27 28 49")}));
  // SAM 1 received the whole APDU, reassembled from both reports.
  EXPECT_EQ(slot(kc::kSam1).apdus.back(), apdu);
  ICC_Reader_Close(h);
}

// A sample SAM is placed at slot byte 0x91. The wide route reaches it for slot 0x22. The plain
// route has no entry for 0x22, so it sends slot byte 00 and gets a reader status.
TEST_F(Exchange, SlotTablesOfTheTwoRoutes) {
  // Slot 0x22 is known only to the wide-slot route (slot byte 0x91).
  place_powered(0x91, ksim::sample_sam_card());
  long h = open_reader();
  unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  std::vector<unsigned char> resp(0xFFFF);
  EXPECT_EQ(ICC_Reader_ApplicationBE(h, 0x22, 5, apdu, resp.data()), 10);
  EXPECT_EQ(bus().sent()[0][6], 0x91);
  bus().clear_logs();
  EXPECT_EQ(ICC_Reader_Application(h, 0x22, 5, apdu, resp.data()), KORVAN_E_STATUS);
  EXPECT_EQ(bus().sent()[0][6], 0x00);

  struct Case {
    unsigned char slot_no;
    std::uint8_t plain, wide;
  };
  // Slot numbers 0x01 and 0x11..0x14 map to 0x0C..0x10 on both routes. Slots 0x21, 0x31..0x34 and
  // 0x22 exist only on the wide route (0x8C..0x91). An unknown slot such as 0x02, or a wide-only
  // slot on the plain route, goes out with 00.
  const Case table[] = {{0x01, 0x0C, 0x0C}, {0x11, 0x0D, 0x0D}, {0x12, 0x0E, 0x0E}, {0x13, 0x0F, 0x0F},
                        {0x14, 0x10, 0x10}, {0x21, 0x00, 0x8C}, {0x31, 0x00, 0x8D}, {0x32, 0x00, 0x8E},
                        {0x33, 0x00, 0x8F}, {0x34, 0x00, 0x90}, {0x22, 0x00, 0x91}, {0x02, 0x00, 0x00}};
  for (const auto& c : table) {
    SCOPED_TRACE(static_cast<int>(c.slot_no));
    bus().clear_logs();
    // Return values are ignored: only the slot byte each route writes matters. A 5-byte APDU makes
    // one report per route, so each pass logs two.
    ICC_Reader_Application(h, c.slot_no, 5, apdu, resp.data());
    ICC_Reader_ApplicationBE(h, c.slot_no, 5, apdu, resp.data());
    ASSERT_EQ(bus().sent().size(), 2u);
    EXPECT_EQ(bus().sent()[0][6], c.plain);
    EXPECT_EQ(bus().sent()[1][6], c.wide);
  }
  ICC_Reader_Close(h);
}

// The plain route polls a busy reader again after every 2000 µs of simulated bus time. With
// busy_before_reply = 3 that is 3 × 2000 = 6000 µs.
TEST_F(Exchange, BusyReaderIsPolledOnlyByThePlainRoutes) {
  long h = open_powered();
  unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  std::vector<unsigned char> resp(0xFFFF);
  reader().busy_before_reply = 3;
  auto t0 = bus().now_us;
  EXPECT_EQ(ICC_Reader_Application(h, 0x01, 5, apdu, resp.data()), 10);
  EXPECT_EQ(bus().now_us - t0, 3u * 2000u);
  t0 = bus().now_us;
  EXPECT_EQ(ICC_Reader_Application82(h, 0x01, 5, apdu, resp.data()), 10);
  // The pausing route waits 5000 µs before its first read, so 5000 + 6000.
  EXPECT_EQ(bus().now_us - t0, 5000u + 3u * 2000u) << "5 ms pause, then the polls";
  // The wide route does not poll: busy reaches the caller as a reader status.
  EXPECT_EQ(ICC_Reader_ApplicationBE(h, 0x01, 5, apdu, resp.data()), KORVAN_E_STATUS);
  reader().busy_before_reply = 0;
  reader().stay_busy = true;
  // With the reader busy for good, polling ends with the busy time-out code rather than going on.
  EXPECT_EQ(ICC_Reader_Application(h, 0x01, 5, apdu, resp.data()), KORVAN_E_BUSY_TIMEOUT) << "no endless wait";
  reader().stay_busy = false;
  ICC_Reader_Close(h);
}

// The pausing route differs from the plain one only in timing; its reports are byte-identical.
TEST_F(Exchange, PausingRouteSendsThePlainFrame) {
  long h = open_powered();
  unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  std::vector<unsigned char> resp(0xFFFF);
  ICC_Reader_Application(h, 0x01, 5, apdu, resp.data());
  const auto plain = sent_hex();
  bus().clear_logs();
  EXPECT_EQ(ICC_Reader_Application82(h, 0x01, 5, apdu, resp.data()), 10);
  EXPECT_EQ(sent_hex(), plain);
  ICC_Reader_Close(h);
}

// The file holds bytes 0..199 (iota on uint8_t).
TEST_F(Exchange, LongAnswersOnEveryRoute) {
  auto card = card_in(kc::kUser);
  Bytes big(200);
  std::iota(big.begin(), big.end(), 0);
  card->add_binary(card->mf(), 0x0B16, big);
  long h = open_powered();
  // Short commands (the answer is a run of 8 reports), and a command long
  // enough for a run of its own on the wide route.
  unsigned char select[] = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x0B, 0x16};
  unsigned char read[] = {0x00, 0xB0, 0x00, 0x00, 0xC8};
  std::vector<unsigned char> resp(0xFFFF);
  // SELECT by file identifier 0B16 with P2 0C returns no data, only the status word.
  EXPECT_EQ(ICC_Reader_Application(h, 0x01, 7, select, resp.data()), 2);
  for (auto route : {ICC_Reader_Application, ICC_Reader_Application82, ICC_Reader_ApplicationBE}) {
    std::fill(resp.begin(), resp.end(), 0xEE);
    // Every route must return the 200 bytes and 90 00, 202 in all. resp[202] must keep its 0xEE
    // fill, so nothing is written past the answer.
    ASSERT_EQ(route(h, 0x01, 5, read, resp.data()), 202);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), resp.begin()));
    EXPECT_EQ(resp[200], 0x90);
    EXPECT_EQ(resp[202], 0xEE);
  }
  // 30-byte READ BINARY with a padded Le field the card refuses: what counts
  // is that the wide route reads a run answering a run.
  ScriptedCard* script = nullptr;
  {
    Bytes answer = big;
    answer.push_back(0x90);
    answer.push_back(0x00);
    // The scripted card answers its first command with the 200 bytes and 90 00, whatever that
    // command is. `script` is used after sc leaves this scope, so it relies on the card staying
    // held once placed.
    auto sc = std::make_shared<ScriptedCard>(std::vector<Bytes>{answer});
    script = sc.get();
    place_powered(kc::kSam2, sc);
  }
  Bytes long_cmd(30, 0x11);
  std::fill(resp.begin(), resp.end(), 0xEE);
  // Slot 0x12 is SAM 2 (slot byte 0x0E in the table above). Its 30-byte command gets its own run
  // of reports, and the 202-byte answer comes back as a run too.
  ASSERT_EQ(ICC_Reader_ApplicationBE(h, 0x12, 30, long_cmd.data(), resp.data()), 202);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), resp.begin()));
  EXPECT_EQ(script->commands.at(0), long_cmd);
  ICC_Reader_Close(h);
}

// The length field is the APDU length plus 3, so 65532 gives 0xFFFF and 65533 no longer fits in 16
// bits. A negative length is refused the same way.
TEST_F(Exchange, LengthLimits) {
  long h = open_powered();
  std::vector<unsigned char> resp(0xFFFF);
  std::vector<unsigned char> apdu(65533, 0x00);
  EXPECT_EQ(ICC_Reader_Application(h, 0x01, 65533, apdu.data(), resp.data()), KORVAN_E_FRAME_TOO_LONG);
  EXPECT_EQ(ICC_Reader_ApplicationBE(h, 0x01, -1, apdu.data(), resp.data()), KORVAN_E_FRAME_TOO_LONG);
  EXPECT_TRUE(bus().sent().empty()) << "nothing is sent for what cannot be framed";
  // The longest APDU a frame carries goes out as one run (the generic card
  // does not take extended lengths and answers 6700).
  EXPECT_EQ(ICC_Reader_Application(h, 0x01, 65532, apdu.data(), resp.data()), 2);
  EXPECT_EQ(resp[0], 0x67);
  // n is the request's length field: 65532 + 3 = 0xFFFF.
  EXPECT_EQ(reader().requests.back().n, 0xFFFF);
  EXPECT_EQ(slot(kc::kUser).apdus.back().size(), 65532u);
  ICC_Reader_Close(h);
}

// No card sits in SAM 2, so both routes end with a reader status.
TEST_F(Exchange, FailuresAndHostileReplies) {
  long h = open_powered();
  unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  std::vector<unsigned char> resp(0xFFFF, 0xEE);
  EXPECT_EQ(ICC_Reader_Application(h, 0x12, 5, apdu, resp.data()), KORVAN_E_STATUS) << "empty slot";
  EXPECT_EQ(ICC_Reader_ApplicationBE(h, 0x12, 5, apdu, resp.data()), KORVAN_E_STATUS);
  // One failed read of the reply makes the whole exchange a transfer error, and resp keeps its
  // 0xEE fill.
  dev().faults.get_results = {LIBUSB_ERROR_IO};
  EXPECT_EQ(ICC_Reader_Application(h, 0x01, 5, apdu, resp.data()), KORVAN_E_TRANSFER);
  dev().faults.get_results = {LIBUSB_ERROR_IO};
  EXPECT_EQ(ICC_Reader_ApplicationBE(h, 0x01, 5, apdu, resp.data()), KORVAN_E_TRANSFER);
  EXPECT_EQ(resp[0], 0xEE);

  // A run broken off after its first report.
  unsigned char long_answer[] = {0x00, 0x84, 0x00, 0x00, 0x40};
  // Le 0x40 asks for 64 bytes, so the answer spans several reports. The first read passes and the
  // second times out.
  for (auto route : {ICC_Reader_Application, ICC_Reader_ApplicationBE}) {
    dev().faults.get_results = {ksim::kPass, LIBUSB_ERROR_TIMEOUT};
    EXPECT_EQ(route(h, 0x01, 5, long_answer, resp.data()), KORVAN_E_TRANSFER);
  }
  // 66 = 64 + 2: after an interrupted run, the next exchange still pairs with its own answer.
  EXPECT_EQ(ICC_Reader_Application(h, 0x01, 5, long_answer, resp.data()), 66) << "the next exchange is in step";

  // Replies a broken reader might give.
  struct Case {
    const char* what;
    std::vector<ksim::Report> reply;
    long plain, wide;
  };
  // Marker 02, byte 3 = 0xFF as the announced length, and 0x11 from byte 5 to the end of the
  // report. resp[26] and resp[27] show that this is 27 bytes.
  ksim::Report announces_255{0x02, 0x02, 0x00, 0xFF, 0x00};
  std::fill(announces_255.begin() + 5, announces_255.end(), 0x11);
  // Each case holds a raw reply for command 0x72 and the result expected from the plain and from
  // the wide route; a negative result is an error code.
  const Case cases[] = {
      // Byte 3 as a length with nothing copied would have callers read a
      // status word the card never sent.
      {"unknown marker: nothing of the answer arrived",
       {ksim::Report{0x55, 0x02, 0x00, 10, 0, 1, 2, 3}},
       KORVAN_E_HEADER,
       KORVAN_E_HEADER},
      {"reader status", {ksim::Report{0x02, 0x02, 0x05}}, KORVAN_E_STATUS, KORVAN_E_STATUS},
      // 27 real bytes, then zeros up to the announced length.
      {"single report announcing 255 bytes", {announces_255}, 255, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = c.reply;
    // The reader's handler for command 0x72 is replaced, so each exchange receives the case's
    // reports exactly as given.
    reader().replace(
        0x72,
        ksim::CommandDef{.name = "apdu", .trailing_zeros = 1, .handle = [reply](ksim::Reader&, const ksim::Request&) {
                           return ksim::Response::raw_reports(reply);
                         }});
    std::fill(resp.begin(), resp.end(), 0xEE);
    EXPECT_EQ(ICC_Reader_Application(h, 0x01, 5, apdu, resp.data()), c.plain);
    // On failure nothing reaches the caller's buffer.
    if (c.plain < 0) {
      EXPECT_EQ(resp[0], 0xEE);
    }
    EXPECT_EQ(ICC_Reader_ApplicationBE(h, 0x01, 5, apdu, resp.data()), c.wide);
    if (c.wide < 0) {
      EXPECT_EQ(resp[0], 0xEE);
    } else {
      // Bytes 0..26 come from the report and 27..254 are zeros up to the announced 255. Byte 255
      // keeps its fill.
      EXPECT_EQ(resp[26], 0x11);
      EXPECT_EQ(resp[27], 0x00);
      EXPECT_EQ(resp[254], 0x00);
      EXPECT_EQ(resp[255], 0xEE);
    }
  }
  ICC_Reader_Close(h);
}

// The file holds 1000 bytes of 0x5A.
TEST_F(Exchange, BoundedExchangeNeverWritesPastItsBuffer) {
  auto card = card_in(kc::kUser);
  Bytes big(1000, 0x5A);
  card->add_binary(card->mf(), 0x0B17, big);
  long h = open_powered();
  unsigned char select[] = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x0B, 0x17};
  // The 256-byte answer is more than the 100-byte buffer.
  unsigned char read[] = {0x00, 0xB0, 0x00, 0x00, 0x00};  // Le 0: the card sends 256 bytes
  std::vector<unsigned char> resp(0xFFFF);
  ASSERT_EQ(ICC_Reader_Application(h, 0x01, 7, select, resp.data()), 2);
  for (auto route : {korvan::contact::Route::Plain, korvan::contact::Route::Wide}) {
    // make_unique value-initialises the buffer to zero. Its exact size of 100 lets a memory
    // checker catch any write past it.
    auto buf = std::make_unique<std::uint8_t[]>(100);
    EXPECT_EQ(korvan::contact::exchange(h, 0x01, route, korvan::ByteView(read, 5), buf.get(), 100),
              KORVAN_E_REPLY_TOO_LONG);
    // buf[99] == 0x5A shows the buffer was filled to its last byte before the error was returned.
    EXPECT_EQ(buf[99], 0x5A);
    // The reader is in step for the next exchange.
    unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    // 10 = 8 + 2: the unread rest of the 256-byte answer was not taken as this exchange's answer.
    EXPECT_EQ(ICC_Reader_Application(h, 0x01, 5, challenge, resp.data()), 10);
  }
  ICC_Reader_Close(h);
}

}  // namespace
