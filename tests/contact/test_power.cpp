// Contact card power, status and speed negotiation, byte for byte.
#include <cstring>
#include <functional>

#include "contact/contact_test.h"

namespace {

using contact_test::Bytes;
using contact_test::ContactTest;
using ksim::report_hex;
namespace kc = ksim::contact;

class Power : public ContactTest {};

TEST_F(Power, FramesOfEachCommand) {
  // SAM slot 3 reached through the cold-reset-only code 0x23 (slot byte 0x8F).
  ksim::contact::insert(reader(), 0x8F, ksim::sample_sam_card());
  ksim::contact::insert(reader(), kc::kSam3, ksim::sample_sam_card());
  struct Case {
    const char* what;
    std::function<long(long)> call;
    const char* wire;
  };
  unsigned char atr[64];
  const Case cases[] = {
      {"status, user card", [](long h) { return ICC_Reader_GetStatus(h, 0x01); }, "02 08 00 01 00 77 0C 7A"},
      {"cold reset, slot 0x23", [&](long h) { return ICC_Reader_pre_PowerOn(h, 0x23, atr); },
       "02 08 00 03 00 74 8F 13 E3"},
      {"warm reset, slot 0x23 (unknown there)", [&](long h) { return ICC_Reader_hot_PowerOn(h, 0x23, atr); },
       "02 08 00 03 00 75 00 40 3E"},
      {"power off, user card", [](long h) { return ICC_Reader_PowerOff(h, 0x01); }, "02 08 00 01 00 73 0C 7E"},
      {"set ETU, SAM 1", [](long h) { return ICC_SetCpuETU(h, 0x11, 0x01, 0x18); }, "02 08 00 04 00 7A 0D 01 18 6A"},
  };
  _bpps = false;
  long h = open_reader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bus().clear_logs();
    c.call(h);
    ASSERT_FALSE(bus().sent().empty());
    EXPECT_EQ(ksim::hex(bus().sent()[0]), report_hex(c.wire));
  }
  ICC_Reader_Close(h);
}

TEST_F(Power, StatusCodes) {
  long h = open_reader();
  EXPECT_EQ(ICC_Reader_GetStatus(h, 0x01), 0) << "card present";
  EXPECT_EQ(ICC_Reader_GetStatus(h, 0x12), -2) << "SAM slot 2 is empty";
  EXPECT_EQ(ICC_Reader_GetStatus(h, 0x05), -3) << "slot byte 0x00: the reader answers status 1";
  EXPECT_EQ(ICC_Reader_GetStatus(0, 0x01), KORVAN_E_HANDLE);
  reader().replace(0x77, ksim::CommandDef{.name = "status",
                                          .declared_n = 1,
                                          .params = 1,
                                          .check_from = 2,
                                          .handle = [](ksim::Reader&, const ksim::Request&) {
                                            return ksim::Response::raw_reports({ksim::Report{0x02, 0x05, 0x00}});
                                          }});
  EXPECT_EQ(ICC_Reader_GetStatus(h, 0x01), KORVAN_E_HEADER);
  dev().faults.no_answer = true;
  EXPECT_EQ(ICC_Reader_GetStatus(h, 0x01), KORVAN_E_HEADER) << "a failed read leaves a zeroed reply";
  ICC_Reader_Close(h);
}

// ---------------------------------------------------------------- negotiation

TEST_F(Power, Ta1WithoutTd1SendsPpsThenTheEtuFrame) {
  long h = open_reader();
  unsigned char atr[64] = {};
  const Bytes expect_atr = ksim::atrs::ta1_only(0x13);
  ASSERT_EQ(ICC_Reader_pre_PowerOn(h, 0x01, atr), static_cast<long>(expect_atr.size()));
  EXPECT_EQ(Bytes(atr, atr + expect_atr.size()), expect_atr);
  const auto sent = sent_hex();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], report_hex("02 08 00 03 00 74 0C 13 60"));
  EXPECT_EQ(sent[1], report_hex("02 08 00 07 00 72 0C 00 FF 10 13 FC 71")) << "PPS FF 10 13 FC";
  EXPECT_EQ(sent[2], report_hex("02 08 00 04 00 7A 0C 00 13 61")) << "ETU 0x13 for the user slot";
  EXPECT_EQ(bus().received().size(), 2u) << "the ETU command is not answered";
  EXPECT_EQ(slot(kc::kUser).reader_etu, 0x13);
  EXPECT_EQ(slot(kc::kUser).card_speed, 0x13);
  // The card is reachable at the new speed.
  unsigned char resp[300];
  unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  EXPECT_EQ(ICC_Reader_Application(h, 0x01, 5, challenge, resp), 10);
  ICC_Reader_Close(h);
}

struct AtrCase {
  const char* what;
  Bytes atr;
  kc::Pps pps;
  bool bpps;
  long rc;  // 0: the ATR length
  std::vector<int> codes;
  std::uint8_t etu;
  bool reachable = true;  // APDUs reach the card afterwards
};

TEST_F(Power, EachBranchOfTheNegotiation) {
  const std::uint8_t kDefault = kc::kDefaultSpeed;
  const AtrCase cases[] = {
      {"3B 00: no historical bytes", ksim::atrs::bare(), kc::Pps::Accept, true, 0, {0x74}, kDefault},
      {"no TA1", ksim::atrs::no_ta1(), kc::Pps::Accept, true, 0, {0x74}, kDefault},
      {"TA1 without TD1", ksim::atrs::ta1_only(0x18), kc::Pps::Accept, true, 0, {0x74, 0x72, 0x7A}, 0x18},
      {"TD1 without TA2", ksim::atrs::ta1_td1(0x96), kc::Pps::Accept, true, 0, {0x74, 0x72, 0x7A}, 0x96},
      {"TB1 and TC1 before TD1", ksim::atrs::ta1_td1(0x13, true), kc::Pps::Accept, true, 0, {0x74, 0x72, 0x7A}, 0x13},
      {"TA2 specific mode, TA1 0x95: ETU without PPS",
       ksim::atrs::specific(0x95, 0x00),
       kc::Pps::Accept,
       true,
       0,
       {0x74, 0x7A},
       0x95},
      {"TA2 specific mode, F index 1", ksim::atrs::specific(0x13, 0x00), kc::Pps::Accept, true, 0, {0x74, 0x7A}, 0x13},
      {"TA2 with implicit parameters", ksim::atrs::specific(0x95, 0x10), kc::Pps::Accept, true, 0, {0x74}, kDefault},
      {"TA2 specific mode, F index 2: the reader cannot follow",
       ksim::atrs::specific(0x25, 0x00),
       kc::Pps::Accept,
       true,
       0,
       {0x74},
       kDefault,
       false},
      {"_bpps cleared", ksim::atrs::ta1_only(0x13), kc::Pps::Accept, false, 0, {0x74}, kDefault},
      {"card keeps the default speed (FF 00 FF)",
       ksim::atrs::ta1_only(0x13),
       kc::Pps::KeepDefault,
       true,
       0,
       {0x74, 0x72},
       kDefault},
      {"card does not answer the PPS",
       ksim::atrs::ta1_only(0x13),
       kc::Pps::Mute,
       true,
       KORVAN_E_LOCAL,
       {0x74, 0x72},
       kDefault},
      {"card with TD1 does not answer the PPS",
       ksim::atrs::ta1_td1(0x13),
       kc::Pps::Mute,
       true,
       KORVAN_E_LOCAL,
       {0x74, 0x72},
       kDefault},
      {"card takes the PPS for an APDU (6E00)",
       ksim::atrs::ta1_only(0x13),
       kc::Pps::AsApdu,
       true,
       KORVAN_E_LOCAL,
       {0x74, 0x72},
       kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bus().reset();
    dev_ = &bus().add_reader();
    auto card = ksim::sample_user_card();
    card->set_atr(c.atr);
    kc::insert(reader(), kc::kUser, card, c.pps);
    _bpps = c.bpps;
    long h = open_reader();
    unsigned char atr[64] = {};
    const long rc = ICC_Reader_pre_PowerOn(h, 0x01, atr);
    EXPECT_EQ(rc, c.rc == 0 ? static_cast<long>(c.atr.size()) : c.rc);
    EXPECT_EQ(Bytes(atr, atr + c.atr.size()), c.atr) << "the ATR is delivered whatever the negotiation gives";
    EXPECT_EQ(codes_sent(), c.codes);
    EXPECT_EQ(slot(kc::kUser).reader_etu, c.etu);
    if (c.rc == 0) {
      // Card and reader agree on the speed: APDUs go through.
      unsigned char resp[300];
      unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x04};
      EXPECT_EQ(ICC_Reader_Application(h, 0x01, 5, challenge, resp), c.reachable ? 6 : KORVAN_E_STATUS);
    }
    ICC_Reader_Close(h);
    _bpps = true;
  }
}

TEST_F(Power, PpsAnswerLongerThanItsBufferIsNoConfirmation) {
  // A reader that answers the PPS with 40 bytes starting with the echo.
  reader().replace(
      0x72, ksim::CommandDef{.name = "apdu", .trailing_zeros = 1, .handle = [](ksim::Reader&, const ksim::Request&) {
                               Bytes answer{0xFF, 0x10, 0x13, 0xFC};
                               answer.resize(40, 0xFF);
                               return ksim::Response::ok(answer);
                             }});
  long h = open_reader();
  unsigned char atr[64] = {};
  EXPECT_EQ(ICC_Reader_pre_PowerOn(h, 0x01, atr), KORVAN_E_LOCAL);
  EXPECT_EQ(codes_sent(), (std::vector<int>{0x74, 0x72})) << "no ETU change";
  EXPECT_EQ(bus().received().size(), 3u) << "the whole answer was read off the reader";
  ICC_Reader_Close(h);
}

TEST_F(Power, SlotsOnlyColdResetKnowsAreNotNegotiated) {
  // 0x21 is cold reset's code for slot byte 0x8D; PPS and ETU cannot
  // address it, so the card stays at its default speed.
  kc::insert(reader(), 0x8D, ksim::sample_user_card());
  long h = open_reader();
  unsigned char atr[64] = {};
  EXPECT_EQ(ICC_Reader_pre_PowerOn(h, 0x21, atr), static_cast<long>(ksim::atrs::ta1_only(0x13).size()));
  EXPECT_EQ(codes_sent(), (std::vector<int>{0x74}));
  EXPECT_EQ(bus().sent()[0][6], 0x8D);
  // The wide-slot exchange reaches the same slot byte with 0x31.
  unsigned char resp[300];
  unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  EXPECT_EQ(ICC_Reader_ApplicationBE(h, 0x31, 5, challenge, resp), 10);
  ICC_Reader_Close(h);
}

TEST_F(Power, WarmResetNegotiatesAgain) {
  long h = open_powered();
  unsigned char atr[64] = {};
  EXPECT_EQ(ICC_Reader_hot_PowerOn(h, 0x01, atr), 13);
  EXPECT_EQ(codes_sent(), (std::vector<int>{0x75, 0x72, 0x7A}));
  EXPECT_EQ(slot(kc::kUser).resets, 2);
  ICC_Reader_Close(h);
}

// ---------------------------------------------------------------- failures

TEST_F(Power, PowerOnFailures) {
  long h = open_reader();
  unsigned char atr[64];
  std::memset(atr, 0xEE, sizeof atr);
  EXPECT_EQ(ICC_Reader_pre_PowerOn(0, 0x01, atr), KORVAN_E_HANDLE);
  EXPECT_TRUE(bus().sent().empty());
  EXPECT_EQ(ICC_Reader_pre_PowerOn(h, 0x12, atr), -4) << "empty slot";
  EXPECT_EQ(ICC_Reader_hot_PowerOn(h, 0x12, atr), -4);
  EXPECT_EQ(atr[0], 0xEE) << "nothing written on failure";
  dev().faults.no_answer = true;
  EXPECT_EQ(ICC_Reader_pre_PowerOn(h, 0x01, atr), KORVAN_E_TRANSFER) << "a reply that never came is not an empty ATR";
  dev().faults.no_answer = false;
  reader().replace(0x74,
                   ksim::CommandDef{.name = "cold", .handle = [](ksim::Reader&, const ksim::Request&) {
                                      return ksim::Response::raw_reports({ksim::Report{0x55, 0x02, 0x00, 2, 0x3B}});
                                    }});
  EXPECT_EQ(ICC_Reader_pre_PowerOn(h, 0x01, atr), KORVAN_E_HEADER);
  EXPECT_EQ(atr[0], 0xEE);
  ICC_Reader_Close(h);
}

TEST_F(Power, AtrAnnouncingMoreThanTheReportHoldsIsCut) {
  ksim::Report rep{0x02, 0x02, 0x00, 0xFF, 0x3B, 0x00};
  for (std::size_t i = 6; i < rep.size(); ++i) rep[i] = static_cast<std::uint8_t>(i);
  reader().replace(0x74, ksim::CommandDef{.name = "cold", .handle = [rep](ksim::Reader&, const ksim::Request&) {
                                            return ksim::Response::raw_reports({rep});
                                          }});
  long h = open_reader();
  // Exactly the 28 bytes an ATR can take in a report: the sanitizer sees
  // any write past them.
  auto atr = std::make_unique<unsigned char[]>(28);
  EXPECT_EQ(ICC_Reader_pre_PowerOn(h, 0x01, atr.get()), 28);
  EXPECT_EQ(atr[27], 31);
  ICC_Reader_Close(h);
}

TEST_F(Power, PowerOffCodes) {
  long h = open_powered();
  EXPECT_EQ(ICC_Reader_PowerOff(h, 0x01), 0);
  EXPECT_FALSE(slot(kc::kUser).powered);
  unsigned char resp[300];
  unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  EXPECT_EQ(ICC_Reader_Application(h, 0x01, 5, challenge, resp), KORVAN_E_STATUS) << "the card is off";
  EXPECT_EQ(ICC_Reader_PowerOff(h, 0x12), kc::kStatusNoCard) << "the reader's status is passed on";
  EXPECT_EQ(ICC_Reader_PowerOff(0, 0x01), KORVAN_E_HANDLE);
  dev().faults.no_answer = true;
  EXPECT_EQ(ICC_Reader_PowerOff(h, 0x01), KORVAN_E_LOCAL);
  ICC_Reader_Close(h);
}

TEST_F(Power, SetEtuReadsNoReply) {
  long h = open_powered();
  EXPECT_EQ(ICC_SetCpuETU(h, 0x01, 0x00, 0x13), 0);
  EXPECT_EQ(bus().sent().size(), 1u);
  EXPECT_TRUE(bus().received().empty());
  EXPECT_EQ(slot(kc::kUser).reader_etu, 0x13);
  EXPECT_EQ(ICC_SetCpuETU(0, 0x01, 0x00, 0x13), KORVAN_E_HANDLE);
  ICC_Reader_Close(h);
}

TEST_F(Power, SampleCardsFollowTheProfile) {
  EXPECT_NE(card_in(kc::kUser), nullptr) << "a generic card in the user slot by default";
  EXPECT_NE(card_in(kc::kSam1), nullptr) << "and one in SAM slot 1";
  EXPECT_EQ(slot(kc::kSam2).card, nullptr);

  bus().reset();
  dev_ = &bus().add_reader(0x422F, 0x4771, ksim::Profile::parse("cards=none"));
  for (const auto& [byte, s] : kc::state(reader()).slots) EXPECT_EQ(s.card, nullptr) << static_cast<int>(byte);

  bus().reset();
  dev_ = &bus().add_reader(
      0x422F, 0x4771,
      ksim::Profile::parse("contact.user=t0;contact.user.atr=3B00;contact.sam1=none;contact.sam2=generic;"
                           "contact.sam2.pps=mute"));
  EXPECT_NE(card_in<ksim::T0Card>(kc::kUser), nullptr);
  EXPECT_EQ(ksim::hex(slot(kc::kUser).card->atr()), "3B 00");
  EXPECT_EQ(slot(kc::kSam1).card, nullptr);
  EXPECT_NE(card_in(kc::kSam2), nullptr);
  EXPECT_EQ(slot(kc::kSam2).pps, kc::Pps::Mute);

  // A card another module put in place first stays where it is.
  auto mine = ksim::sample_sam_card();
  bus().reset();
  dev_ = &bus().add_bare_reader();
  kc::insert(reader(), kc::kUser, mine);
  ksim::populate_modules(reader(), ksim::Profile());
  EXPECT_EQ(slot(kc::kUser).card, mine);
}

}  // namespace
