// Mifare Classic: frames, value blocks, access rules as the card enforces
// them, the serial number as decimal text and ReadMKWeb.
#include <libusb.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "fixture.h"

namespace {

using kvtest::Bytes;
using kvtest::report_hex;
using ksim::MifareClassic;

// These keys are plain arrays because open_sector and the authentication call take an unsigned
// char*.
unsigned char kFF[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Keys A and B of sector 2, the wallet sector of the sample card.
unsigned char kWalletA[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
unsigned char kWalletB[6] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

class Mifare : public kvtest::Contactless {
 protected:
  void SetUp() override {
    Contactless::SetUp();
    place(MifareClassic::sample(MifareClassic::Size::k1K, {0x3A, 0x9C, 0x5E, 0x21}));
    h_ = open_reader();
  }
  void TearDown() override {
    ICC_Reader_Close(h_);
    Contactless::TearDown();
  }
  // Clearing first leaves this card the only one in the field. card_ keeps it so tests can inspect
  // and change its blocks directly.
  void place(std::shared_ptr<MifareClassic> m) {
    field().clear();
    card_ = m;
    field().place(ksim::Picc::mifare_classic(m));
  }
  // Singles the card out and authenticates `sector`.
  void open_sector(int sector, unsigned char* key = kFF, unsigned char mode = 0x60) {
    // Singling out comes before every authentication. A refused or failed operation can drop the
    // card, and it must then be found again.
    single_out(h_);
    ASSERT_EQ(PICC_Reader_Authentication_Pass(h_, mode, static_cast<unsigned char>(sector), key), 0);
  }

  std::shared_ptr<MifareClassic> card_;
  long h_ = 0;
};

TEST_F(Mifare, FramesOnTheWire) {
  open_sector(1);
  unsigned char data[16];
  for (int i = 0; i < 16; ++i) data[i] = static_cast<unsigned char>(0x10 + i);
  unsigned char out[16] = {};
  unsigned long v = 0;
  EXPECT_EQ(PICC_Reader_Write(h_, 6, data), 0);
  EXPECT_EQ(PICC_Reader_Read(h_, 4, out), 0);
  EXPECT_EQ(PICC_Reader_Readval(h_, 4, &v), 0);
  EXPECT_EQ(PICC_Reader_Increment(h_, 4, 0x0102), 0);
  EXPECT_EQ(PICC_Reader_Decrement(h_, 4, 1), 0);
  unsigned char uid[10];
  EXPECT_EQ(ICC_M1Uid(h_, uid), 4);
  auto sent = sent_hex();
  ASSERT_EQ(sent.size(), 10u);
  // The authentication frame carries code 44, then the mode, the sector and the 6 key bytes, a
  // length of 9.
  EXPECT_EQ(sent[3], report_hex("02 08 00 09 00 44 60 01 FF FF FF FF FF FF 24"));
  // Readval sends the same read frame as Read, 46 04. Increment carries 0x0102 as four bytes, low
  // byte first. ICC_M1Uid sends the anticollision code 42.
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 4, sent.end()),
            (std::vector<std::string>{
                report_hex("02 08 00 12 00 47 06 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 5B"),
                report_hex("02 08 00 02 00 46 04 48"), report_hex("02 08 00 02 00 46 04 48"),
                report_hex("02 08 00 06 00 48 04 02 01 00 00 41"), report_hex("02 08 00 06 00 49 04 01 00 00 00 42"),
                report_hex("02 08 00 01 00 42 4B")}));
  EXPECT_EQ(card_->block(6)[15], 0x1F);
  EXPECT_EQ(v, 100u);
  // The value goes 100 + 0x0102 - 1 = 357 = 0x0165. Byte 0 of the block becomes 0x65 and byte 1
  // becomes 0x01.
  EXPECT_EQ(card_->block(4)[0], static_cast<std::uint8_t>(100 + 0x0102 - 1));
  EXPECT_EQ(card_->block(4)[1], 0x01);
}

TEST_F(Mifare, BlockDataIsTakenFromByteFour) {
  open_sector(0);
  unsigned char out[20];
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(PICC_Reader_Read(h_, 1, out), 0);
  EXPECT_EQ(received_hex().back(), report_hex("02 02 00 10 4B 4F 52 56 41 4E 20 4D 31 20 53 41 4D 50 4C 45"));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), "KORVAN M1 SAMPLE");
  // Exactly 16 bytes are copied, so out[16] keeps its fill.
  EXPECT_EQ(out[16], 0xEE);
}

TEST_F(Mifare, SectorAboveThirtyNineIsRefusedUnsent) {
  single_out(h_);
  bus().clear_logs();
  // Sector 39 goes to the reader (which finds no such sector on a 1K card).
  EXPECT_EQ(PICC_Reader_Authentication_Pass(h_, 0x60, 39, kFF), ksim::picc_status::kAddress);
  EXPECT_EQ(sent_hex(), (std::vector<std::string>{report_hex("02 08 00 09 00 44 60 27 FF FF FF FF FF FF 02")}));
  bus().clear_logs();
  // Sectors 40 and above cannot exist on any card size. The library refuses them itself with
  // KORVAN_E_MIFARE.
  EXPECT_EQ(PICC_Reader_Authentication_Pass(h_, 0x60, 40, kFF), KORVAN_E_MIFARE);
  EXPECT_EQ(PICC_Reader_Authentication_Pass(h_, 0x60, 255, kFF), KORVAN_E_MIFARE);
  EXPECT_TRUE(bus().transcript.empty());
}

TEST_F(Mifare, FourKCardReachesItsLastLargeSector) {
  place(MifareClassic::sample(MifareClassic::Size::k4K, {0x01, 0x02, 0x03, 0x04}));
  // On a 4K card, sectors 32 to 39 hold 16 blocks each, starting at block 128. Sector 39 spans
  // blocks 240 to 255, and 254 is its last data block.
  open_sector(39);
  unsigned char out[16];
  ASSERT_EQ(PICC_Reader_Read(h_, 254, out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), "KORVAN 4K SECT39");
  // Block 128 lies in sector 32, not 39.
  EXPECT_EQ(PICC_Reader_Read(h_, 128, out), ksim::picc_status::kDenied);
}

TEST_F(Mifare, InitvalWritesTheValueBlockFormat) {
  open_sector(1);
  bus().clear_logs();
  ASSERT_EQ(PICC_Reader_Initval(h_, 5, 0x12345678), 0);
  // The value block layout is the value low byte first, its bitwise inverse, the value again, then
  // the block address, its inverse, the address and its inverse: 05 FA 05 FA.
  EXPECT_EQ(sent_hex(), (std::vector<std::string>{report_hex(
                            "02 08 00 12 00 47 05 78 56 34 12 87 A9 CB ED 78 56 34 12 05 FA 05 FA 50")}));
  EXPECT_EQ(ksim::hex(card_->block(5).data(), 16), "78 56 34 12 87 A9 CB ED 78 56 34 12 05 FA 05 FA");
  unsigned long v = 0;
  ASSERT_EQ(PICC_Reader_Readval(h_, 5, &v), 0);
  EXPECT_EQ(v, 0x12345678u);
  // The all-ones value survives the round trip, so all 32 bits are kept.
  ASSERT_EQ(PICC_Reader_Initval(h_, 5, 0xFFFFFFFFul), 0);
  ASSERT_EQ(PICC_Reader_Readval(h_, 5, &v), 0);
  EXPECT_EQ(v, 0xFFFFFFFFul);
}

TEST_F(Mifare, ReadvalAcceptsOnlyTheValueBlockFormat) {
  struct Case {
    const char* what;
    // The byte at this index is XORed with xor_with to break one rule of the value block format.
    int byte;           // byte to spoil (-1: none)
    std::uint8_t xor_with;
    int rc;
  };
  const Case cases[] = {
      {"valid", -1, 0, 0},
      {"byte 13 not the inverse of byte 12", 13, 0x01, KORVAN_E_MIFARE},
      {"value copies differ", 9, 0x40, KORVAN_E_MIFARE},
      {"inverse wrong", 5, 0x01, KORVAN_E_MIFARE},
      {"address copies differ", 14, 0x01, KORVAN_E_MIFARE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The block is restored to a valid value block before each case, so only that case's spoiled
    // byte differs.
    card_->block(5) = {0x78, 0x56, 0x34, 0x12, 0x87, 0xA9, 0xCB, 0xED, 0x78, 0x56, 0x34, 0x12, 0x05, 0xFA, 0x05, 0xFA};
    if (c.byte >= 0) card_->block(5)[static_cast<std::size_t>(c.byte)] ^= c.xor_with;
    // Byte 13 spoiled together with byte 15 keeps 13 == 15 but breaks 13 == ~12.
    if (c.byte == 13) card_->block(5)[15] ^= c.xor_with;
    // Every case reads under its own fresh authentication.
    open_sector(1);
    // 7 is a sentinel: a refused read must leave it as it is.
    unsigned long v = 7;
    EXPECT_EQ(PICC_Reader_Readval(h_, 5, &v), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(v, 7u) << "value untouched";
    }
  }
}

TEST_F(Mifare, ValueOperationsAndTheirFailures) {
  open_sector(1);
  EXPECT_EQ(PICC_Reader_Increment(h_, 4, 50), 0);
  unsigned long v = 0;
  ASSERT_EQ(PICC_Reader_Readval(h_, 4, &v), 0);
  // The sample value block 4 starts at 100.
  EXPECT_EQ(v, 150u);
  // The card refuses to go past its signed 32-bit range: the reader's
  // status becomes -14.
  EXPECT_EQ(PICC_Reader_Increment(h_, 4, 0x7FFFFFFF), KORVAN_E_MIFARE);
  // A fresh authentication follows the refused increment before the card is used again.
  open_sector(1);
  // Block 6 holds no value.
  EXPECT_EQ(PICC_Reader_Decrement(h_, 6, 1), KORVAN_E_MIFARE);
  bus().clear_logs();
  for (auto op : {PICC_Reader_Initval, PICC_Reader_Increment, PICC_Reader_Decrement}) {
    // 0x100000000 is 2^32, one past what a 32-bit value block holds.
    EXPECT_EQ(op(h_, 4, 0x100000000ul), KORVAN_E_MIFARE);
  }
  EXPECT_TRUE(bus().transcript.empty()) << "values above 32 bits are refused unsent";
}

// The wallet sector of the sample card: key A reads and spends, only key B
// tops up or rewrites.
TEST_F(Mifare, AccessBitsDecideWhatEachKeyMayDo) {
  open_sector(2, kWalletA);
  unsigned long v = 0;
  ASSERT_EQ(PICC_Reader_Readval(h_, 8, &v), 0);
  // The wallet's value block starts at 500.
  EXPECT_EQ(v, 500u);
  EXPECT_EQ(PICC_Reader_Decrement(h_, 8, 20), 0);
  EXPECT_EQ(PICC_Reader_Increment(h_, 8, 20), KORVAN_E_MIFARE);
  open_sector(2, kWalletA);
  unsigned char data[16] = {};
  EXPECT_EQ(PICC_Reader_Write(h_, 9, data), ksim::picc_status::kDenied);
  open_sector(2, kWalletB, 0x61);
  EXPECT_EQ(PICC_Reader_Increment(h_, 8, 100), 0);
  ASSERT_EQ(PICC_Reader_Readval(h_, 8, &v), 0);
  // Key A spent 20 and key B added 100, giving 500 - 20 + 100 = 580.
  EXPECT_EQ(v, 580u);
  // The trailer reads with key A as zeros; access bits are visible.
  unsigned char t[16];
  ASSERT_EQ(PICC_Reader_Read(h_, 11, t), 0);
  // Key bytes 0-5 and 10-15 read as zeros, and only the access bytes 6-9 show their stored values.
  EXPECT_EQ(ksim::hex(t, 16), "00 00 00 00 00 00 " + ksim::hex(card_->block(11).data() + 6, 4) + " 00 00 00 00 00 00");
  // Another sector is not open with this authentication.
  EXPECT_EQ(PICC_Reader_Read(h_, 4, t), ksim::picc_status::kDenied);
}

TEST_F(Mifare, WrongKeyDropsTheCard) {
  single_out(h_);
  unsigned char wrong[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(PICC_Reader_Authentication_Pass(h_, 0x60, 1, wrong), ksim::picc_status::kAuthFailed);
  unsigned char out[16];
  // After the failed authentication the card must be selected again before any operation works.
  EXPECT_EQ(PICC_Reader_Read(h_, 4, out), ksim::picc_status::kNoCard) << "the card must be singled out again";
  open_sector(1);
  EXPECT_EQ(PICC_Reader_Read(h_, 4, out), 0);
}

TEST_F(Mifare, MalformedReplies) {
  struct Case {
    const char* what;
    std::uint8_t code;
    std::function<int(long)> call;
    int bad_header, status;
  };
  // The lambdas capture nothing, so the buffers they write to must be static.
  static unsigned char buf[16];
  static unsigned long v;
  const Case cases[] = {
      {"authentication", 0x44, [](long h) { return PICC_Reader_Authentication_Pass(h, 0x60, 1, kFF); }, -1, 5},
      {"read", 0x46, [](long h) { return PICC_Reader_Read(h, 4, buf); }, -100, 5},
      {"write", 0x47, [](long h) { return PICC_Reader_Write(h, 4, buf); }, -100, 5},
      {"readval", 0x46, [](long h) { return PICC_Reader_Readval(h, 4, &v); }, -1, KORVAN_E_MIFARE},
      {"initval", 0x47, [](long h) { return PICC_Reader_Initval(h, 4, 1); }, -1, KORVAN_E_MIFARE},
      {"increment", 0x48, [](long h) { return PICC_Reader_Increment(h, 4, 1); }, -1, KORVAN_E_MIFARE},
      {"decrement", 0x49, [](long h) { return PICC_Reader_Decrement(h, 4, 1); }, -1, KORVAN_E_MIFARE},
      {"serial number", 0x42, [](long h) { return ICC_M1Uid(h, buf); }, -1, KORVAN_E_STATUS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Byte 1 is 01 instead of 02. The ops disagree on the code for this: -1 or -100.
    answer(c.code, {report("02 01 00 10")});
    EXPECT_EQ(c.call(h_), c.bad_header);
    answer(c.code, {report("02 02 05 00")});
    // Status 5 is passed through by authentication, read and write. The value operations turn it
    // into KORVAN_E_MIFARE, and the serial number read into KORVAN_E_STATUS.
    EXPECT_EQ(c.call(h_), c.status);
  }
}

TEST_F(Mifare, SerialNumberCountIsBounded) {
  ksim::Report r = report("02 02 00 FF");
  for (std::size_t i = 4; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i);
  answer(0x42, {r});
  auto buf = std::make_unique<unsigned char[]>(10);
  // The 255 announced bytes are cut to 10. With r[i] = i and data from byte 4, buf[9] is report
  // byte 13.
  EXPECT_EQ(ICC_M1Uid(h_, buf.get()), 10);
  EXPECT_EQ(buf[9], 13);
}

class MifareNumber : public Mifare {
 protected:
  // The stored-number tests run with their own scratch directory alive for the whole test.
  kvtest::ScratchDir dir_;
};

TEST_F(MifareNumber, SerialNumberAsTenDecimalDigits) {
  struct Case {
    Bytes uid;
    const char* text;
  };
  // The UID is read low byte first as a 32-bit number and printed as 10 digits with leading zeros.
  // For example, 3A 9C 5E 21 is 0x215E9C3A = 559848506, giving 0559848506.
  const Case cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
      {{0x01, 0x00, 0x00, 0x00}, "0000000001"},
      {{0x3A, 0x9C, 0x5E, 0x21}, "0559848506"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    place(std::make_shared<MifareClassic>(MifareClassic::Size::k1K, c.uid));
    ASSERT_EQ(PICC_Reader_Request(h_), 0);
    char num[16];
    // 10 digits and the terminator fill num[0..10], so num[11] keeps its fill.
    std::memset(num, '#', sizeof num);
    ASSERT_EQ(ICC_M1GetUid(h_, num), 0);
    EXPECT_STREQ(num, c.text);
    EXPECT_EQ(num[11], '#');
  }
}

TEST_F(MifareNumber, SameNumberAsTheStoredOneIsRefused) {
  char stored[] = "4294967295";
  // This stores the number that the card placed next will produce.
  WMsg(stored);
  place(std::make_shared<MifareClassic>(MifareClassic::Size::k1K, Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  ASSERT_EQ(PICC_Reader_Request(h_), 0);
  char num[12] = "untouched";
  // A card whose number equals the stored one gives -1, and nothing is written to num.
  EXPECT_EQ(ICC_M1GetUid(h_, num), -1);
  EXPECT_STREQ(num, "untouched");
  // No card singled out: the reader's failure comes back negative.
  field().clear();
  EXPECT_EQ(ICC_M1GetUid(h_, num), KORVAN_E_STATUS);
}

TEST_F(Mifare, ReadMKWebText) {
  char text[64];
  std::memset(text, '#', sizeof text);
  ASSERT_EQ(ReadMKWeb(h_, text), 0);
  EXPECT_STREQ(text, "M1data:4B4F5256414E204D312053414D504C45 uid:3A9C5E21");
  // ReadMKWeb authenticates sector 0 with key A FF..FF and then reads block 1.
  EXPECT_EQ(sent_hex()[3], report_hex("02 08 00 09 00 44 60 00 FF FF FF FF FF FF 25"));
  EXPECT_EQ(sent_hex()[4], report_hex("02 08 00 02 00 46 01 4D"));
}

TEST_F(Mifare, ReadMKWebFailures) {
  char text[64] = {};
  // A sector 0 with another key: the read cannot happen and says so instead
  // of reporting a buffer of zeros as card data.
  MifareClassic::Key other{1, 2, 3, 4, 5, 6};
  // Sector 0 now wants another key, so the FF key fails and ReadMKWeb returns -1 with a failure
  // text.
  card_->set_trailer(0, other, MifareClassic::access_bits(0, 0, 0, 1), other);
  EXPECT_EQ(ReadMKWeb(h_, text), -1);
  EXPECT_STREQ(text, "读卡失败");
  field().clear();
  // An empty field gives -11 and a different failure text.
  EXPECT_EQ(ReadMKWeb(h_, text), -11);
  EXPECT_STREQ(text, "无卡");
}

}  // namespace
