// Contact card power, status and speed negotiation, byte for byte.
#include <cstring>
#include <functional>

#include "contact/contact_test.h"

namespace {

using contact_test::Bytes;
using contact_test::ContactTest;
using ksim::report_hex;
namespace kc = ksim::contact;

class Power : public ContactTest {
 protected:
  // A fresh reader whose user slot holds the sample card with this ATR.
  void fresh_reader_with_atr(const Bytes& atr, kc::Pps pps = kc::Pps::Accept) {
    // The bus is reset before the reader is added, so dev_ points at a reader that carries only
    // what the next lines set up; the tests that use this open their handle afterwards.
    bus().reset();
    dev_ = &bus().add_reader();
    auto card = ksim::sample_user_card();
    // The ATR is set before the card goes into the slot, so the first reset already answers with
    // it.
    card->set_atr(atr);
    kc::insert(reader(), kc::kUser, card, pps);
  }
};

// Only the first frame of each call is checked, and return values are ignored. What matters is the
// bytes on the wire, such as slot byte 0x0C for user slot 0x01, 0x0D for SAM slot 0x11, and 0x00
// for a slot a warm reset has no code for.
TEST_F(Power, FramesOfEachCommand) {
  // SAM slot 3 reached through the cold-reset-only code 0x23 (slot byte 0x8F).
  ksim::contact::insert(reader(), 0x8F, ksim::sample_sam_card());
  ksim::contact::insert(reader(), kc::kSam3, ksim::sample_sam_card());
  struct Case {
    const char* what;
    std::function<long(long)> call;
    const char* wire;
  };
  // Both reset lambdas capture this buffer by reference. Its contents are never checked.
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
  // _bpps stays false for the rest of this test, so PPS is off for the resets below.
  _bpps = false;
  long h = open_reader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Logs are cleared for each case, so index 0 is this call's frame and not one from the open or
    // an earlier case.
    bus().clear_logs();
    c.call(h);
    // This is an ASSERT, so the indexing below never reads from an empty log.
    ASSERT_FALSE(bus().sent().empty());
    EXPECT_EQ(ksim::hex(bus().sent()[0]), report_hex(c.wire));
  }
  ICC_Reader_Close(h);
}

// GetStatus maps the reader's answer to a return code: 0 when a card is present, -2 for an empty
// slot, -3 when the reader's status byte is 1, and KORVAN_E_HEADER when the reply's header is
// wrong.
TEST_F(Power, StatusCodes) {
  long h = open_reader();
  EXPECT_EQ(ICC_Reader_GetStatus(h, 0x01), 0) << "card present";
  EXPECT_EQ(ICC_Reader_GetStatus(h, 0x12), -2) << "SAM slot 2 is empty";
  EXPECT_EQ(ICC_Reader_GetStatus(h, 0x05), -3) << "slot byte 0x00: the reader answers status 1";
  // The status command is replaced by one whose reply has 0x05 in byte 1 where 0x02 belongs, so
  // only the header is wrong.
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
  // The return value is the ATR's length, not a status code.
  ASSERT_EQ(ICC_Reader_pre_PowerOn(h, 0x01, atr), static_cast<long>(expect_atr.size()));
  EXPECT_EQ(Bytes(atr, atr + expect_atr.size()), expect_atr);
  const auto sent = sent_hex();
  // There are three frames in this order: the cold reset 0x74, the PPS carried as an APDU by
  // command 0x72, and the ETU command 0x7A.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], report_hex("02 08 00 03 00 74 0C 13 60"));
  // The PPS bytes are FF, 10, TA1 and PCK, where PCK = FF ^ 10 ^ 13 = FC. The frame's last byte,
  // 0x71, is the XOR of 08, 07, 72, 0C, FF, 10, 13 and FC.
  EXPECT_EQ(sent[1], report_hex("02 08 00 07 00 72 0C 00 FF 10 13 FC 71")) << "PPS FF 10 13 FC";
  EXPECT_EQ(sent[2], report_hex("02 08 00 04 00 7A 0C 00 13 61")) << "ETU 0x13 for the user slot";
  EXPECT_EQ(bus().received().size(), 2u) << "the ETU command is not answered";
  // Both ends now run at TA1's value 0x13: the reader's ETU for the slot and the card's speed.
  EXPECT_EQ(slot(kc::kUser).reader_etu, 0x13);
  EXPECT_EQ(slot(kc::kUser).card_speed, 0x13);
  // The card is reachable at the new speed.
  unsigned char resp[300];
  unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  // The 10 bytes are the 8 challenge bytes asked for by Le 08 plus the two status bytes.
  EXPECT_EQ(ICC_Reader_Application(h, 0x01, 5, challenge, resp), 10);
  ICC_Reader_Close(h);
}

// Whether APDUs reach the card after the reset. Where the card declines the
// speed but the reader's ETU is set all the same, what the card makes of it
// is the card's matter: not checked.
enum class Reach { Yes, No, Unchecked };

// One row of the negotiation table. codes lists the command codes the cold reset sends, in order;
// etu is the reader ETU the user slot ends with; reach says whether an APDU is sent afterwards and
// what it must give.
struct AtrCase {
  const char* what;
  Bytes atr;
  kc::Pps pps;
  bool bpps;
  long rc;  // 0: the ATR length
  std::vector<int> codes;
  std::uint8_t etu;
  Reach reach = Reach::Yes;
};

// Each case builds a fresh reader, so one case's slot state, ETU and logs cannot reach the next.
TEST_F(Power, EachBranchOfTheNegotiation) {
  // This is the ETU the slot keeps when no ETU frame is sent; every row that sends only 0x74
  // expects it.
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
       Reach::No},
      {"_bpps cleared", ksim::atrs::ta1_only(0x13), kc::Pps::Accept, false, 0, {0x74}, kDefault},
      // Without TD1 the answer is judged only for D index 2, 3, 4 or 8, and
      // only an answer that neither starts with FF nor has PPS0's low nibble
      // 0 is a refusal; these answers all count as accepted.
      {"card keeps the default speed (FF 00 FF)",
       ksim::atrs::ta1_only(0x13),
       kc::Pps::KeepDefault,
       true,
       0,
       {0x74, 0x72, 0x7A},
       0x13,
       Reach::Unchecked},
      {"card does not answer the PPS (zeroed answer)",
       ksim::atrs::ta1_only(0x13),
       kc::Pps::Mute,
       true,
       0,
       {0x74, 0x72, 0x7A},
       0x13,
       Reach::Unchecked},
      {"card with TD1 does not answer the PPS (not examined)",
       ksim::atrs::ta1_td1(0x13),
       kc::Pps::Mute,
       true,
       0,
       {0x74, 0x72, 0x7A},
       0x13,
       Reach::Unchecked},
      {"card takes the PPS for an APDU (6E00)",
       ksim::atrs::ta1_only(0x13),
       kc::Pps::AsApdu,
       true,
       0,
       {0x74, 0x72, 0x7A},
       0x13,
       Reach::Unchecked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_reader_with_atr(c.atr, c.pps);
    _bpps = c.bpps;
    long h = open_reader();
    unsigned char atr[64] = {};
    // Slot 0x01 is the user slot. The cold reset runs whatever negotiation the row describes.
    const long rc = ICC_Reader_pre_PowerOn(h, 0x01, atr);
    // A nonzero rc would be expected as given. Every row here uses 0, so each reset must return
    // its ATR's length.
    EXPECT_EQ(rc, c.rc == 0 ? static_cast<long>(c.atr.size()) : c.rc);
    EXPECT_EQ(Bytes(atr, atr + c.atr.size()), c.atr) << "the ATR is delivered whatever the negotiation gives";
    // The code sequence shows which branch ran. 0x74 alone means no PPS and no ETU; 0x74 then 0x7A
    // means the ETU was set without a PPS; 0x74, 0x72, 0x7A means a PPS followed by the ETU.
    EXPECT_EQ(codes_sent(), c.codes);
    EXPECT_EQ(slot(kc::kUser).reader_etu, c.etu);
    // Rows marked Unchecked skip the APDU. Reach::No rows must fail with KORVAN_E_STATUS.
    if (c.rc == 0 && c.reach != Reach::Unchecked) {
      // Card and reader agree on the speed: APDUs go through.
      unsigned char resp[300];
      unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x04};
      // The 6 bytes are the four challenge bytes asked for by Le 04 plus the status word.
      EXPECT_EQ(ICC_Reader_Application(h, 0x01, 5, challenge, resp), c.reach == Reach::Yes ? 6 : KORVAN_E_STATUS);
    }
    ICC_Reader_Close(h);
    // The flag goes back to true after every case.
    _bpps = true;
  }
}

// The card's answer to a PPS without TD1, judged byte for byte: the reader
// answers the PPS APDU with exactly these bytes (or with a status).
TEST_F(Power, PpsAnswerAcceptanceWithoutTd1) {
  struct Case {
    const char* what;
    Bytes atr;
    Bytes answer;         // the PPS answer; empty: the reader reports no answer (status 0x01)
    long rc;              // 0: the ATR length
    const char* etu_frame;  // nullptr: the reader's ETU is not set
  };
  // long_echo starts with the four-byte echo and is padded with FF to 40 bytes, twice the size of
  // the answer buffer.
  Bytes long_echo{0xFF, 0x10, 0x13, 0xFC};
  long_echo.resize(40, 0xFF);
  const Case cases[] = {
      {"echo", ksim::atrs::ta1_only(0x13), {0xFF, 0x10, 0x13, 0xFC}, 0, "02 08 00 04 00 7A 0C 00 13 61"},
      {"D index 3, refused", ksim::atrs::ta1_only(0x13), {0x6A, 0x81}, KORVAN_E_LOCAL, nullptr},
      {"D index 2, refused", ksim::atrs::ta1_only(0x12), {0x00, 0x01}, KORVAN_E_LOCAL, nullptr},
      {"D index 4, refused", ksim::atrs::ta1_only(0x94), {0x6A, 0x81}, KORVAN_E_LOCAL, nullptr},
      {"D index 8, refused", ksim::atrs::ta1_only(0x18), {0x6A, 0x81}, KORVAN_E_LOCAL, nullptr},
      {"D index 5 is not judged", ksim::atrs::ta1_only(0x15), {0x6A, 0x81}, 0, "02 08 00 04 00 7A 0C 00 15 67"},
      {"answer starting with PPSS", ksim::atrs::ta1_only(0x13), {0xFF, 0x81}, 0, "02 08 00 04 00 7A 0C 00 13 61"},
      {"PPS0 low nibble 0", ksim::atrs::ta1_only(0x13), {0x6A, 0x80}, 0, "02 08 00 04 00 7A 0C 00 13 61"},
      {"no answer: the zeroed answer is judged", ksim::atrs::ta1_only(0x13), {}, 0,
       "02 08 00 04 00 7A 0C 00 13 61"},
      {"with TD1 the answer is not examined", ksim::atrs::ta1_td1(0x13), {0x6A, 0x81}, 0,
       "02 08 00 04 00 7A 0C 00 13 61"},
      // 40 bytes into the 20-byte answer buffer: the whole answer is read off
      // the reader, its first bytes are judged.
      {"answer longer than its buffer", ksim::atrs::ta1_only(0x13), long_echo, 0, "02 08 00 04 00 7A 0C 00 13 61"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The card keeps its default PPS behaviour, because command 0x72 is replaced right below and
    // decides the answer.
    fresh_reader_with_atr(c.atr);
    const Bytes answer = c.answer;
    // The replaced APDU command answers every request with this case's bytes, the PPS included. It
    // answers with status 0x01 when the bytes are empty.
    reader().replace(0x72, ksim::CommandDef{.name = "apdu",
                                            .trailing_zeros = 1,
                                            .handle = [answer](ksim::Reader&, const ksim::Request&) {
                                              return answer.empty() ? ksim::Response::error(0x01)
                                                                    : ksim::Response::ok(answer);
                                            }});
    long h = open_reader();
    unsigned char atr[64] = {};
    EXPECT_EQ(ICC_Reader_pre_PowerOn(h, 0x01, atr), c.rc == 0 ? static_cast<long>(c.atr.size()) : c.rc);
    const auto sent = sent_hex();
    ASSERT_GE(sent.size(), 2u);
    // TA1 is the ATR's third byte, after TS and T0. Its low nibble is the D index the case names;
    // for example, 0x94 gives 4.
    const std::uint8_t ta1 = c.atr[2];
    // For TA1 0x13: PCK = FF ^ 10 ^ 13 = FC.
    const std::uint8_t pck = 0xFF ^ 0x10 ^ ta1;
    // Worked for TA1 0x13 and PCK FC: 08 ^ 07 = 0F, ^ 72 = 7D, ^ 0C = 71, ^ FF = 8E, ^ 10 = 9E, ^
    // 13 = 8D, ^ FC = 71. The frame's zero bytes leave the XOR unchanged.
    const std::uint8_t check = 0x08 ^ 0x07 ^ 0x72 ^ 0x0C ^ 0xFF ^ 0x10 ^ ta1 ^ pck;
    EXPECT_EQ(sent[1], report_hex("02 08 00 07 00 72 0C 00 FF 10 " + ksim::hex(&ta1, 1) + " " + ksim::hex(&pck, 1) +
                                  " " + ksim::hex(&check, 1)))
        << "the PPS";
    // A refused PPS stops before the ETU frame, and the reset returns KORVAN_E_LOCAL instead of
    // the ATR length.
    if (c.etu_frame) {
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_EQ(sent[2], report_hex(c.etu_frame));
    } else {
      EXPECT_EQ(sent.size(), 2u) << "no ETU command";
    }
    ICC_Reader_Close(h);
  }
}

TEST_F(Power, SlotsOnlyColdResetKnowsAreNotNegotiated) {
  // 0x21 is cold reset's code for slot byte 0x8D; PPS and ETU cannot
  // address it, so the card stays at its default speed.
  kc::insert(reader(), 0x8D, ksim::sample_user_card());
  long h = open_reader();
  unsigned char atr[64] = {};
  // The card still answers the reset and the return is its ATR length, but only the 0x74 frame
  // goes out.
  EXPECT_EQ(ICC_Reader_pre_PowerOn(h, 0x21, atr), static_cast<long>(ksim::atrs::ta1_only(0x13).size()));
  EXPECT_EQ(codes_sent(), (std::vector<int>{0x74}));
  // Byte 6 of the first frame is the slot byte; code 0x21 went out as 0x8D.
  EXPECT_EQ(bus().sent()[0][6], 0x8D);
  // The wide-slot exchange reaches the same slot byte with 0x31.
  unsigned char resp[300];
  unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  // The 10 bytes are eight challenge bytes and the status word.
  EXPECT_EQ(ICC_Reader_ApplicationBE(h, 0x31, 5, challenge, resp), 10);
  ICC_Reader_Close(h);
}

// A slot number the reset's table does not know goes out as slot byte 0x00
// (any slot but 0x01 and 0x11..0x14 on warm reset), and the speed is
// negotiated on that same slot byte. The reader here answers there.
TEST_F(Power, SlotsWithoutACodeAreNegotiatedOnSlotByteZero) {
  // reset points at the public call under test, and code is the reader command whose handler is
  // replaced for that call.
  struct Case {
    const char* what;
    std::uint8_t code;
    long (*reset)(long, unsigned char, unsigned char*);
    std::uint8_t slot_no;
    const char* reset_frame;
  };
  const Case cases[] = {
      {"cold reset of slot 0x05", 0x74, ICC_Reader_pre_PowerOn, 0x05, "02 08 00 03 00 74 00 13 6C"},
      {"warm reset of slot 0x21", 0x75, ICC_Reader_hot_PowerOn, 0x21, "02 08 00 03 00 75 00 40 3E"},
  };
  const Bytes atr = ksim::atrs::ta1_only(0x13);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The reset command is replaced, so a reset on slot byte 0x00 gets this ATR to negotiate from.
    reader().replace(c.code, ksim::CommandDef{.name = "reset", .handle = [atr](ksim::Reader&, const ksim::Request&) {
                                                return ksim::Response::from_byte4(atr);
                                              }});
    // Echoing PPS FF 10 13 FC counts as acceptance, so the ETU frame follows.
    reader().replace(0x72, ksim::CommandDef{.name = "apdu",
                                            .trailing_zeros = 1,
                                            .handle = [](ksim::Reader&, const ksim::Request&) {
                                              return ksim::Response::ok({0xFF, 0x10, 0x13, 0xFC});
                                            }});
    long h = open_reader();
    unsigned char out[64] = {};
    EXPECT_EQ(c.reset(h, c.slot_no, out), static_cast<long>(atr.size()));
    // All three frames carry slot byte 0x00 at byte 6.
    EXPECT_EQ(sent_hex(), (std::vector<std::string>{report_hex(c.reset_frame),
                                                    report_hex("02 08 00 07 00 72 00 00 FF 10 13 FC 7D"),
                                                    report_hex("02 08 00 04 00 7A 00 00 13 6D")}));
    ICC_Reader_Close(h);
  }
}

// After this single warm reset, resets is 2, so open_powered has already reset the card once. The
// warm reset still runs PPS and ETU just as a cold one does.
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
  // 0xEE marks bytes the failing calls must leave untouched.
  std::memset(atr, 0xEE, sizeof atr);
  EXPECT_EQ(ICC_Reader_pre_PowerOn(h, 0x12, atr), -4) << "empty slot";
  EXPECT_EQ(ICC_Reader_hot_PowerOn(h, 0x12, atr), -4);
  EXPECT_EQ(atr[0], 0xEE) << "nothing written on failure";
  dev().faults.no_answer = true;
  EXPECT_EQ(ICC_Reader_pre_PowerOn(h, 0x01, atr), KORVAN_E_TRANSFER) << "a reply that never came is not an empty ATR";
  // The fault is switched off again before the close.
  dev().faults.no_answer = false;
  ICC_Reader_Close(h);
}

// Power-on judges the status byte only: a reply whose marker or byte 1 is
// not 0x02 still delivers its answer to reset.
TEST_F(Power, PowerOnDoesNotJudgeTheMarker) {
  // reply is a whole report: marker, byte 1, status, the ATR length, then the ATR itself.
  struct Case {
    const char* what;
    ksim::Report reply;
    long rc;
  };
  const Case cases[] = {
      {"marker 0x55", ksim::Report{0x55, 0x02, 0x00, 2, 0x3B, 0x00}, 2},
      {"byte 1 0x07", ksim::Report{0x02, 0x07, 0x00, 2, 0x3B, 0x00}, 2},
      {"status 0x01 with a good header", ksim::Report{0x02, 0x02, 0x01, 2, 0x3B, 0x00}, -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ksim::Report rep = c.reply;
    // The cold reset command is replaced by one that returns exactly this report.
    reader().replace(0x74, ksim::CommandDef{.name = "cold", .handle = [rep](ksim::Reader&, const ksim::Request&) {
                                              return ksim::Response::raw_reports({rep});
                                            }});
    long h = open_reader();
    unsigned char atr[64];
    std::memset(atr, 0xEE, sizeof atr);
    EXPECT_EQ(ICC_Reader_pre_PowerOn(h, 0x01, atr), c.rc);
    // The ATR is only checked when it is delivered. With status 0x01 the return is -4 and atr is
    // not checked beyond byte 2.
    if (c.rc == 2) {
      EXPECT_EQ(atr[0], 0x3B);
      EXPECT_EQ(atr[1], 0x00);
    }
    // In every case, no more than the announced number of bytes is written, so the third byte
    // keeps its 0xEE.
    EXPECT_EQ(atr[2], 0xEE);
    ICC_Reader_Close(h);
  }
}

TEST_F(Power, AtrAnnouncingMoreThanTheReportHoldsIsCut) {
  // Length byte 0xFF announces far more ATR bytes than the report carries.
  ksim::Report rep{0x02, 0x02, 0x00, 0xFF, 0x3B, 0x00};
  // Each byte after the two ATR bytes holds its own index, so the last copied byte shows how far
  // the copy went. ATR byte k is report byte k + 4, so atr[27] comes from report byte 31 and holds
  // 31.
  for (std::size_t i = 6; i < rep.size(); ++i) rep[i] = static_cast<std::uint8_t>(i);
  reader().replace(0x74, ksim::CommandDef{.name = "cold", .handle = [rep](ksim::Reader&, const ksim::Request&) {
                                            return ksim::Response::raw_reports({rep});
                                          }});
  long h = open_reader();
  // Exactly the 28 bytes an ATR can take in a report: the sanitizer sees
  // any write past them.
  auto atr = std::make_unique<unsigned char[]>(28);
  // The return is cut to the 28 bytes the report holds, not the 255 announced.
  EXPECT_EQ(ICC_Reader_pre_PowerOn(h, 0x01, atr.get()), 28);
  EXPECT_EQ(atr[27], 31);
  ICC_Reader_Close(h);
}

TEST_F(Power, PowerOffCodes) {
  // open_powered provides a powered user card to switch off.
  long h = open_powered();
  EXPECT_EQ(ICC_Reader_PowerOff(h, 0x01), 0);
  EXPECT_FALSE(slot(kc::kUser).powered);
  unsigned char resp[300];
  unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  EXPECT_EQ(ICC_Reader_Application(h, 0x01, 5, challenge, resp), KORVAN_E_STATUS) << "the card is off";
  EXPECT_EQ(ICC_Reader_PowerOff(h, 0x12), kc::kStatusNoCard) << "the reader's status is passed on";
  dev().faults.no_answer = true;
  // When the reply to a power off never comes, the call returns KORVAN_E_LOCAL. This differs from
  // the KORVAN_E_TRANSFER a cold reset gives in PowerOnFailures.
  EXPECT_EQ(ICC_Reader_PowerOff(h, 0x01), KORVAN_E_LOCAL);
  ICC_Reader_Close(h);
}

TEST_F(Power, SetEtuReadsNoReply) {
  // The ETU command is written and never answered: one frame goes out and nothing is read back,
  // yet the call returns 0 and the slot's reader ETU changes.
  long h = open_powered();
  EXPECT_EQ(ICC_SetCpuETU(h, 0x01, 0x00, 0x13), 0);
  EXPECT_EQ(bus().sent().size(), 1u);
  EXPECT_TRUE(bus().received().empty());
  EXPECT_EQ(slot(kc::kUser).reader_etu, 0x13);
  ICC_Reader_Close(h);
}

TEST_F(Power, SampleCardsFollowTheProfile) {
  EXPECT_NE(card_in(kc::kUser), nullptr) << "a generic card in the user slot by default";
  EXPECT_NE(card_in(kc::kSam1), nullptr) << "and one in SAM slot 1";
  EXPECT_EQ(slot(kc::kSam2).card, nullptr);

  // A reader built from the profile "cards=none" has no card in any slot.
  bus().reset();
  dev_ = &bus().add_reader(0x422F, 0x4771, ksim::Profile::parse("cards=none"));
  for (const auto& [byte, s] : kc::state(reader()).slots) EXPECT_EQ(s.card, nullptr) << static_cast<int>(byte);

  // Per-slot keys choose a card type, its ATR, an empty slot, and the PPS behaviour of a slot's
  // card.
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
  // A bare reader lets the card be placed before populate_modules runs; population must then leave
  // that card in the user slot.
  bus().reset();
  dev_ = &bus().add_bare_reader();
  kc::insert(reader(), kc::kUser, mine);
  ksim::populate_modules(reader(), ksim::Profile());
  EXPECT_EQ(slot(kc::kUser).card, mine);
}

}  // namespace
