// Serial-style compatibility calls over the process-wide rHandle.
#include <cstring>

#include "contact/contact_test.h"

namespace {

using contact_test::Bytes;
using contact_test::ContactTest;
using contact_test::ScriptedCard;
namespace kc = ksim::contact;

// rHandle is process-wide, so TearDown closes any handle a test left open and zeroes it. Tests
// that close the handle themselves zero it first, so TearDown does not close it a second time.
class Serial : public ContactTest {
 protected:
  void TearDown() override {
    if (rHandle > 0) CloseComm();
    rHandle = 0;
    ContactTest::TearDown();
  }
};

TEST_F(Serial, OpenResetExchangeClose) {
  // Other tests open with (0, 0). Both forms return 0 here.
  ASSERT_EQ(OpenComm(1, 9600), 0);
  ASSERT_GT(rHandle, 0);
  unsigned char atr[64] = {};
  // Card type 0 is the user slot. The return is the ATR length, 13 for the default card.
  EXPECT_EQ(ResetCard(0, atr), 13);
  EXPECT_EQ(atr[0], 0x3B);

  auto card = card_in(kc::kUser);
  unsigned char len = 0, sw1 = 0, sw2 = 0;
  unsigned char out[3000];
  std::memset(out, 0xEE, sizeof out);
  bus().clear_logs();
  // This is GET CHALLENGE with Le 8 and no input data.
  EXPECT_EQ(SendInAndOutAPDU(0, 0x00, 0x84, 0x00, 0x00, 8, nullptr, 0, &len, out, &sw1, &sw2), 0);
  EXPECT_EQ(card->commands().back(), (Bytes{0x00, 0x84, 0x00, 0x00, 0x08}));
  // len counts the data only. out holds the data, then SW1 and SW2, and nothing beyond them, as
  // the 0xEE left at out[10] shows.
  EXPECT_EQ(len, 8);
  EXPECT_EQ(Bytes(out, out + 8), card->last_challenge());
  EXPECT_EQ(out[8], 0x90);
  EXPECT_EQ(out[9], 0x00);
  EXPECT_EQ(out[10], 0xEE);
  EXPECT_EQ(sw1, 0x90);
  EXPECT_EQ(sw2, 0x00);
  // Slot byte 0x0C confirms that card type 0 goes to the user slot.
  EXPECT_EQ(bus().sent()[0][6], 0x0C);

  // The status word is not judged.
  unsigned char aid[] = {0xD0, 0x00};
  // A SELECT of an unknown AID comes back as 6A82, and the call still returns 0.
  EXPECT_EQ(SendInAndOutAPDU(0, 0x00, 0xA4, 0x04, 0x00, 2, aid, 0, &len, out, &sw1, &sw2), 0);
  EXPECT_EQ(len, 2) << "a bare status word: the length itself";
  EXPECT_EQ(sw1, 0x6A);
  EXPECT_EQ(sw2, 0x82);
  CloseComm();
  // Closing releases the claimed device. rHandle is zeroed afterwards so TearDown does not close
  // it again.
  EXPECT_FALSE(dev().claimed);
  rHandle = 0;
}

TEST_F(Serial, CardTypesMapToSlots) {
  ASSERT_EQ(OpenComm(0, 0), 0);
  kc::insert(reader(), kc::kSam2, ksim::sample_sam_card());
  kc::insert(reader(), kc::kSam3, ksim::sample_sam_card());
  _bpps = false;
  unsigned char atr[64];
  struct Case {
    unsigned char type;
    std::uint8_t slot_byte;
    int printed_slot;
  };
  // Types 0, 1 and 2 map to slots 0x01, 0x11 and 0x12, with slot bytes 0C, 0D and 0E; type 0x13 is
  // printed as slot 0x13 and uses slot byte 0F. Each printed line names the slot and the current
  // rHandle.
  const Case cases[] = {{0, 0x0C, 1}, {1, 0x0D, 0x11}, {2, 0x0E, 0x12}, {0x13, 0x0F, 0x13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    bus().clear_logs();
    testing::internal::CaptureStdout();
    EXPECT_GT(ResetCard(c.type, atr), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(bus().sent()[0][6], c.slot_byte);
    const std::string line = "CardType:" + std::to_string(c.printed_slot) + " rHandle:" + std::to_string(rHandle) + " ";
    // The line must start the output and appear again later in it.
    EXPECT_EQ(printed.find(line), 0u) << printed;
    EXPECT_NE(printed.find(line, 1), std::string::npos) << "printed before and after";
  }
  // SAM 1 gets the data bytes of a SELECT after the header.
  unsigned char mf[] = {0x3F, 0x00};
  unsigned char len = 0, sw1 = 0, sw2 = 0;
  unsigned char out[3000];
  // SELECT is not one of the Le instructions, so its two data bytes follow the header.
  EXPECT_EQ(SendInAndOutAPDU(1, 0x00, 0xA4, 0x00, 0x00, 2, mf, 0, &len, out, &sw1, &sw2), 0);
  EXPECT_EQ(slot(kc::kSam1).apdus.back(), (Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}));
}

// GET CHALLENGE, READ BINARY, READ RECORD and GET RESPONSE carry Le in P3:
// the APDU is the five header bytes, whatever data_in holds. Every other
// instruction sends L_in bytes of data after them.
TEST_F(Serial, InstructionsWithLeSendFiveBytes) {
  ASSERT_EQ(OpenComm(0, 0), 0);
  // The script holds five 9000 answers, one for each case.
  auto card = std::make_shared<ScriptedCard>(std::vector<Bytes>(5, ksim::sw(0x9000)));
  place_powered(kc::kUser, card);
  unsigned char data[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  struct Case {
    unsigned char ins;
    unsigned char l_in;
    Bytes apdu;
    const char* report;
  };
  const Case cases[] = {
      {0x84, 0x08, {0x00, 0x84, 0x01, 0x02, 0x08}, "02 08 00 08 00 72 0C 00 00 84 01 02 08 F1"},
      {0xB0, 0x08, {0x00, 0xB0, 0x01, 0x02, 0x08}, "02 08 00 08 00 72 0C 00 00 B0 01 02 08 C5"},
      {0xB2, 0x08, {0x00, 0xB2, 0x01, 0x02, 0x08}, "02 08 00 08 00 72 0C 00 00 B2 01 02 08 C7"},
      {0xC0, 0x08, {0x00, 0xC0, 0x01, 0x02, 0x08}, "02 08 00 08 00 72 0C 00 00 C0 01 02 08 B5"},
      {0xD6, 0x02, {0x00, 0xD6, 0x01, 0x02, 0x02, 0xA1, 0xA2}, "02 08 00 0A 00 72 0C 00 00 D6 01 02 02 A1 A2 A8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ins));
    bus().clear_logs();
    unsigned char len = 0, sw1 = 0, sw2 = 0;
    unsigned char out[3000];
    // data always holds 8 bytes, but only the 0xD6 case, with l_in 2, sends any of them.
    EXPECT_EQ(SendInAndOutAPDU(0, 0x00, c.ins, 0x01, 0x02, c.l_in, data, 0, &len, out, &sw1, &sw2), 0);
    EXPECT_EQ(card->commands.back(), c.apdu);
    // Each call sends exactly one frame: APDU command 0x72 on slot byte 0x0C.
    EXPECT_EQ(sent_hex(), (std::vector<std::string>{ksim::report_hex(c.report)}));
    EXPECT_EQ(sw1, 0x90);
    EXPECT_EQ(len, 2) << "a bare status word: the length itself";
  }
}

TEST_F(Serial, Failures) {
  ASSERT_EQ(OpenComm(0, 0), 0);
  // 0xAA in the outputs shows which of them a failing call writes.
  unsigned char len = 0xAA, sw1 = 0xAA, sw2 = 0xAA;
  unsigned char out[3000];
  std::memset(out, 0xEE, sizeof out);
  // SAM 2 is empty.
  EXPECT_EQ(SendInAndOutAPDU(2, 0x00, 0x84, 0x00, 0x00, 8, nullptr, 0, &len, out, &sw1, &sw2), KORVAN_E_STATUS);
  EXPECT_EQ(len, static_cast<unsigned char>(KORVAN_E_STATUS)) << "the failed length's low byte";
  // A one-byte answer has no status word.
  auto card = std::make_shared<ScriptedCard>(std::vector<Bytes>{{0x90}});
  place_powered(kc::kSam2, card);
  EXPECT_EQ(SendInAndOutAPDU(2, 0x00, 0x84, 0x00, 0x00, 8, nullptr, 0, &len, out, &sw1, &sw2), KORVAN_E_STATUS);
  // len gets the single byte's count, while sw1 and out keep their earlier contents.
  EXPECT_EQ(len, 1);
  EXPECT_EQ(sw1, 0xAA);
  EXPECT_EQ(out[0], 0xEE);
  // An answer longer than the 3,000-byte working buffer.
  place_powered(kc::kSam2, std::make_shared<ScriptedCard>(std::vector<Bytes>{Bytes(3001, 0x90)}));
  EXPECT_EQ(SendInAndOutAPDU(2, 0x00, 0x84, 0x00, 0x00, 8, nullptr, 0, &len, out, &sw1, &sw2), KORVAN_E_STATUS);
  EXPECT_EQ(out[0], 0xEE);
}

TEST_F(Serial, OpenCommWithoutReader) {
  bus().reset();
  dev_ = &bus().add_bare_reader(0x1234, 0x5678);  // not a known reader
  EXPECT_EQ(OpenComm(0, 0), KORVAN_E_HEADER);
  // rHandle is left negative on failure. It is set back to 0 by hand so later tests start from a
  // zero handle.
  EXPECT_LT(rHandle, 0);
  rHandle = 0;
}

}  // namespace
