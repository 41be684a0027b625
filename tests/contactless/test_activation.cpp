// ISO 14443 activation: frames on the wire, replies taken from byte 4,
// header and status handling, and the RF field as the reader sees it.
#include <libusb.h>

#include <cstring>
#include <functional>
#include <memory>

#include "fixture.h"

namespace {

using kvtest::Bytes;
using kvtest::report_hex;

class Activation : public kvtest::Contactless {
 protected:
  ksim::PiccPtr card_a() { return ksim::Picc::type_a(ksim::PiccApduCard::sample(), {0x08, 0x4B, 0x56, 0x01}); }
};

TEST_F(Activation, TypeAAndTypeBSequencesOnTheWire) {
  field().place(ksim::Picc::type_b(ksim::PiccApduCard::sample(), {0x4B, 0x56, 0x42, 0x01}));
  field().place(card_a());
  long h = open_reader();
  unsigned char uid[10] = {};
  unsigned char answer[28] = {};
  EXPECT_EQ(PICC_Reader_SetTypeA(h), 0);
  EXPECT_EQ(PICC_Reader_Request(h), 0);
  EXPECT_EQ(PICC_Reader_anticoll(h, uid), 0);
  EXPECT_EQ(PICC_Reader_Select(h), 0);
  EXPECT_EQ(PICC_Reader_Select1(h), 0);
  EXPECT_EQ(PICC_Reader_PowerOnTypeA(h, answer), 11);
  EXPECT_EQ(PICC_Reader_RFControl(h, 0x0101), 0);
  EXPECT_EQ(PICC_Reader_SetTypeB(h), 0);
  EXPECT_EQ(PICC_Reader_PowerOnTypeB(h, answer), 11);
  EXPECT_EQ(sent_hex(), (std::vector<std::string>{
                            report_hex("02 08 00 02 00 87 41 CC"), report_hex("02 08 00 01 00 41 48"),
                            report_hex("02 08 00 01 00 42 4B"), report_hex("02 08 00 01 00 43 4A"),
                            report_hex("02 08 00 01 00 8A 83"), report_hex("02 08 00 01 00 85 8C"),
                            report_hex("02 08 00 02 00 4E 01 45"), report_hex("02 08 00 02 00 87 42 CF"),
                            report_hex("02 08 00 01 00 88 81")}));
  ICC_Reader_Close(h);
}

TEST_F(Activation, UidAndActivationAnswerComeFromByteFour) {
  field().place(card_a());
  long h = open_reader();
  ASSERT_EQ(PICC_Reader_Request(h), 0);
  unsigned char uid[16];
  std::memset(uid, 0xEE, sizeof uid);
  ASSERT_EQ(PICC_Reader_anticoll(h, uid), 0);
  EXPECT_EQ(received_hex().back(), report_hex("02 02 00 04 08 4B 56 01"));
  EXPECT_EQ(kvtest::hex_of(uid, 5), "08 4B 56 01 EE") << "exactly the 4 announced bytes";
  ASSERT_EQ(PICC_Reader_Select(h), 0);
  unsigned char ats[32];
  std::memset(ats, 0xEE, sizeof ats);
  ASSERT_EQ(PICC_Reader_PowerOnTypeA(h, ats), 11);
  EXPECT_EQ(kvtest::hex_of(ats, 12), "0B 78 80 70 02 4B 56 50 49 43 43 EE");
  ICC_Reader_Close(h);
}

TEST_F(Activation, SevenByteUidIsReadWhole) {
  field().place(ksim::Picc::type_a(ksim::PiccApduCard::sample(), {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  long h = open_reader();
  unsigned char uid[10] = {};
  ASSERT_EQ(PICC_Reader_Request(h), 0);
  ASSERT_EQ(PICC_Reader_anticoll(h, uid), 0);
  EXPECT_EQ(kvtest::hex_of(uid, 8), "04 11 22 33 44 55 66 00");
  ICC_Reader_Close(h);
}

struct ReplyCase {
  const char* what;
  std::uint8_t code;                 // command answered
  std::function<long(long)> call;    // the operation
  long bad_header, status_5, read_fails;
};

// Each operation against a reply with a wrong header, a reader status of 5,
// and a read that fails (a zeroed report).
TEST_F(Activation, HeaderStatusAndLostReplies) {
  static unsigned char buf[28];
  const ReplyCase cases[] = {
      {"set Type A", 0x87, [](long h) { return PICC_Reader_SetTypeA(h); }, -1, 5, -1},
      {"set Type B", 0x87, [](long h) { return PICC_Reader_SetTypeB(h); }, -1, 5, -1},
      {"request", 0x41, [](long h) { return PICC_Reader_Request(h); }, -100, 5, -100},
      {"anticollision", 0x42, [](long h) { return PICC_Reader_anticoll(h, buf); }, -100, 5, -100},
      {"select", 0x43, [](long h) { return PICC_Reader_Select(h); }, -1, 5, -1},
      {"select 2", 0x8A, [](long h) { return PICC_Reader_Select1(h); }, -1, 5, -1},
      // RF control judges the status only; a reply that never came is -15.
      {"RF control", 0x4E, [](long h) { return PICC_Reader_RFControl(h, 1); }, 0, 5, KORVAN_E_TRANSFER},
      {"power-on A", 0x85, [](long h) { return PICC_Reader_PowerOnTypeA(h, buf); }, -1, -20, -1},
      {"power-on B", 0x88, [](long h) { return PICC_Reader_PowerOnTypeB(h, buf); }, -1, -20, -1},
  };
  long h = open_reader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.code, {report("01 02 00 00")});
    EXPECT_EQ(c.call(h), c.bad_header);
    answer(c.code, {report("02 02 05 00")});
    EXPECT_EQ(c.call(h), c.status_5);
    answer(c.code, {report("02 02 00 00")});
    dev().faults.get_results = {LIBUSB_ERROR_IO};
    EXPECT_EQ(c.call(h), c.read_fails);
  }
  ICC_Reader_Close(h);
}

TEST_F(Activation, PowerOnFailureWritesNothingAndStillClearsFlag) {
  long h = open_reader();
  answer(0x85, {report("02 02 01 05 AA BB CC DD EE")});
  unsigned char out[28];
  std::memset(out, 0x5A, sizeof out);
  _FLAG = 1;
  EXPECT_EQ(PICC_Reader_PowerOnTypeA(h, out), KORVAN_E_STATUS);
  EXPECT_EQ(_FLAG, 0);
  EXPECT_EQ(out[0], 0x5A);
  ICC_Reader_Close(h);
}

// Counts announced past what one report holds are cut: 10 UID bytes, 28
// bytes of activation answer. The buffers are exactly that large.
TEST_F(Activation, OversizedCountsStayInsideTheCallersBuffer) {
  long h = open_reader();
  ksim::Report r = report("02 02 00 FF");
  for (std::size_t i = 4; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i);
  answer(0x42, {r});
  answer(0x85, {r});
  auto uid = std::make_unique<unsigned char[]>(10);
  EXPECT_EQ(PICC_Reader_anticoll(h, uid.get()), 0);
  EXPECT_EQ(uid[9], 13);
  auto ats = std::make_unique<unsigned char[]>(28);
  EXPECT_EQ(PICC_Reader_PowerOnTypeA(h, ats.get()), 28);
  EXPECT_EQ(ats[27], 31) << "the last byte of the report";
  ICC_Reader_Close(h);
}

// Request checks no handle; a handle of 0 never reaches libusb, and the
// reader's reply to an earlier command must not be taken for its answer.
TEST_F(Activation, RequestWithHandleZeroIsNotAnsweredByAStaleReply) {
  field().place(card_a());
  long h = open_reader();
  ASSERT_EQ(PICC_Reader_SetTypeA(h), 0);  // leaves a good reply in the report
  EXPECT_EQ(PICC_Reader_Request(0), KORVAN_E_TRANSFER);
  EXPECT_EQ(bus().received().size(), 1u) << "nothing read after the failed send";
  ICC_Reader_Close(h);
}

TEST_F(Activation, FieldDecidesWhoAnswers) {
  long h = open_reader();
  unsigned char uid[10] = {};
  unsigned char ats[28] = {};
  // Empty field: the reader's "no card" status is passed through.
  EXPECT_EQ(PICC_Reader_Request(h), ksim::picc_status::kNoCard);
  // Two Type A cards: the one laid on the reader last is singled out.
  field().place(card_a());
  auto top = ksim::Picc::mifare_classic(
      std::make_shared<ksim::MifareClassic>(ksim::MifareClassic::Size::k1K, Bytes{0x11, 0x22, 0x33, 0x44}));
  field().place(top);
  ASSERT_EQ(PICC_Reader_Request(h), 0);
  ASSERT_EQ(PICC_Reader_anticoll(h, uid), 0);
  EXPECT_EQ(kvtest::hex_of(uid, 4), "11 22 33 44");
  ASSERT_EQ(PICC_Reader_Select(h), 0);
  // A Mifare Classic card does not answer the ISO 14443-4 activation.
  EXPECT_EQ(PICC_Reader_PowerOnTypeA(h, ats), KORVAN_E_STATUS);
  field().remove(top);
  single_out(h);
  EXPECT_GT(PICC_Reader_PowerOnTypeA(h, ats), 0);
  // Field off: nobody answers until it is on again.
  EXPECT_EQ(PICC_Reader_RFControl(h, 0), 0);
  EXPECT_EQ(PICC_Reader_Request(h), ksim::picc_status::kNoCard);
  EXPECT_EQ(PICC_Reader_RFControl(h, 0x0101), 0);
  EXPECT_EQ(PICC_Reader_Request(h), 0);
  // Type B mode finds no Type A card.
  EXPECT_EQ(PICC_Reader_SetTypeB(h), 0);
  EXPECT_EQ(PICC_Reader_Request(h), ksim::picc_status::kNoCard);
  EXPECT_EQ(PICC_Reader_PowerOnTypeB(h, ats), KORVAN_E_STATUS);
  ICC_Reader_Close(h);
}

TEST_F(Activation, DefaultSampleCardsAndProfileKeys) {
  // The default reader of the fixture had the sample cards before the
  // fixture emptied its field; a fresh one shows them.
  auto& d = bus().add_reader(0x072B, 0x90D8);
  auto& f = ksim::rf_field(d.reader);
  ASSERT_EQ(f.piccs.size(), 2u);
  EXPECT_TRUE(f.piccs[0]->app && !f.piccs[0]->mifare) << "ISO 14443-4 Type A card at the bottom";
  EXPECT_TRUE(f.piccs[1]->mifare && f.piccs[1]->mifare->size() == ksim::MifareClassic::Size::k1K);
  EXPECT_EQ(f.viccs.size(), 1u);

  ksim::Profile none = ksim::Profile::parse("cards=none");
  auto& empty = bus().add_reader(0x40C0, 0xC0D0, none);
  EXPECT_TRUE(ksim::rf_field(empty.reader).piccs.empty());
  EXPECT_TRUE(ksim::rf_field(empty.reader).viccs.empty());

  ksim::Profile chosen = ksim::Profile::parse("picc=mifare4k,iso14443b;vicc=none;picc.wtx=2;mifare.uid=01020304");
  auto& other = bus().add_reader(0x1111, 0x2222, chosen);
  auto& g = ksim::rf_field(other.reader);
  ASSERT_EQ(g.piccs.size(), 2u);
  EXPECT_EQ(g.piccs[0]->mifare->size(), ksim::MifareClassic::Size::k4K);
  EXPECT_EQ(g.piccs[0]->uid, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(g.piccs[1]->type, ksim::Picc::Type::B);
  EXPECT_EQ(g.piccs[1]->wtx_requests, 2);
  EXPECT_TRUE(g.viccs.empty());
}

}  // namespace
