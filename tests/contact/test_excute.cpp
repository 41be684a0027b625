// Hex-string APDU commands: completion of 61xx and 6Cxx answers, output
// forms, PIN verdicts and each member's failure codes.
#include <cstring>
#include <functional>

#include "cards/picc.h"
#include "contact/contact_test.h"
#include "modules/contactless.h"

namespace {

using contact_test::Bytes;
using contact_test::ContactTest;
using contact_test::ScriptedCard;
using contact_test::text;
using ksim::report_hex;
namespace kc = ksim::contact;

// Fixture adding script(): it powers a ScriptedCard at a slot byte and returns it so a test can
// read the commands it received. The card hands out its answers one per command, in the order
// given.
class Excute : public ContactTest {
 protected:
  // Replaces the card in a slot by a scripted one, powered.
  std::shared_ptr<ScriptedCard> script(std::uint8_t slot_byte, std::vector<Bytes> answers) {
    auto c = std::make_shared<ScriptedCard>(std::move(answers));
    place_powered(slot_byte, c);
    return c;
  }
};

// Hex of b with no separator, the form the hex-string members read and write.
std::string hex_text(const Bytes& b) { return ksim::hex(b, ""); }

// One hex-string member called where its exchange fails: its result, and
// its output left alone.
struct MemberCase {
  // what labels the case, call runs the member on a given output buffer, and rc is the result it
  // must return.
  const char* what;
  std::function<int(char*)> call;
  int rc;
};
// Fills the output with 'x' so that a member which fails but still writes to it is caught at
// out[0].
void expect_failure(const MemberCase& c) {
  SCOPED_TRACE(c.what);
  char out[5000];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(c.call(out), c.rc);
  EXPECT_EQ(out[0], 'x');
}

// Wrapper: appends the status word sw to data.
Bytes with_sw(Bytes data, std::uint16_t sw) { return ksim::with_sw(std::move(data), sw); }

// ExcuteICC writes the whole answer as NUL-terminated hex text, status word included: 8 bytes and
// 9000 make 20 digits.
TEST_F(Excute, GetChallengeAsHexAndAsBytes) {
  auto card = card_in(kc::kUser);
  long h = open_powered();
  char cmd[] = "0084000008";
  char response[5000];
  std::memset(response, 'x', sizeof response);
  EXPECT_EQ(ExcuteICC(h, cmd, response), 0);
  EXPECT_EQ(std::strlen(response), 20u);
  EXPECT_EQ(std::string(response), hex_text(card->last_challenge()) + "9000");

  char data[16];
  std::memset(data, 0x7E, sizeof data);
  // ExcuteICCASC writes only the data bytes and returns their count.
  EXPECT_EQ(ExcuteICCASC(h, cmd, data), 8);
  EXPECT_EQ(Bytes(data, data + 8), card->last_challenge());
  EXPECT_EQ(data[8], 0x7E) << "no terminator, no status word";
  ICC_Reader_Close(h);
}

// The T=0 card answers 6110. The 0x10 becomes Le of GET RESPONSE 00 C0 00 00 10, and the output
// holds only the 16 FCI bytes and the final 9000.
TEST_F(Excute, Answer6110IsCompletedWithGetResponse) {
  auto card = ksim::sample_user_card(/*t0=*/true);
  card->add_df(card->mf(), 0x2002, text("KORVAN.T0.12"));
  kc::insert(reader(), kc::kUser, card);
  long h = open_powered();
  char cmd[] = "00A404000C4B4F5256414E2E54302E3132";
  char response[5000] = {};
  ASSERT_EQ(ExcuteICC(h, cmd, response), 0);
  // FCI 6F 0E 84 0C name (16 bytes), delivered with 9000.
  EXPECT_EQ(std::string(response), "6F0E840C" + hex_text(text("KORVAN.T0.12")) + "9000");
  ASSERT_EQ(card->commands().size(), 2u);
  EXPECT_EQ(card->commands()[1], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}));
  // The follow-up leaves as a plain-route frame of its own, with slot byte 0C and length 0x08 = 5
  // + 3.
  EXPECT_EQ(sent_hex().back(), report_hex("02 08 00 08 00 72 0C 00 00 C0 00 00 10 AE"));
  ICC_Reader_Close(h);
}

// SELECT of EF 2F01 with P2 0C gives 9000 alone.
TEST_F(Excute, Answer6C0FIsSentAgainWithTheRightLength) {
  auto card = ksim::sample_user_card(/*t0=*/true);
  kc::insert(reader(), kc::kUser, card);
  long h = open_powered();
  char select[] = "00a4000c022f01";
  char response[5000] = {};
  ASSERT_EQ(ExcuteICC(h, select, response), 0);
  EXPECT_STREQ(response, "9000");
  char read[] = "00b0000006";
  ASSERT_EQ(ExcuteICC(h, read, response), 0);
  ASSERT_EQ(card->commands().size(), 3u);
  EXPECT_EQ(card->commands()[1], (Bytes{0x00, 0xB0, 0x00, 0x00, 0x06}));
  // READ BINARY with Le 06 draws 6C0F and is sent again with Le 0F. Its 15 bytes give 30 digits,
  // and "9000" brings the text to 34.
  EXPECT_EQ(card->commands()[2], (Bytes{0x00, 0xB0, 0x00, 0x00, 0x0F}));
  EXPECT_EQ(std::strlen(response), 34u) << "15 bytes and 9000";
  EXPECT_EQ(std::string(response).substr(30), "9000");
  ICC_Reader_Close(h);
}

// SAM 1 (slot 0x11) is powered so that the wide-slot member below has a card to talk to.
TEST_F(Excute, RefusedStatusWordLeavesTheOutputAlone) {
  long h = open_powered();
  unsigned char atr[64];
  ASSERT_GT(ICC_Reader_pre_PowerOn(h, 0x11, atr), 0);
  char cmd[] = "00A4040005A000000001";
  char response[64];
  std::memset(response, 'x', sizeof response);
  // 27266 is 0x6A82 in decimal: a refusing status word is itself the return value.
  EXPECT_EQ(ExcuteICC(h, cmd, response), 27266) << "6A82";
  EXPECT_EQ(response[0], 'x');
  char data[64];
  std::memset(data, 'x', sizeof data);
  // The byte forms return the status word the same way; data stays untouched for both.
  EXPECT_EQ(ExcuteICCASC(h, cmd, data), 0x6A82);
  EXPECT_EQ(ExcuteICCPSAMASC(h, cmd, data), 0x6A82) << "SAM 1 has no such application either";
  EXPECT_EQ(data[0], 'x');
  ICC_Reader_Close(h);
}

// Lower- and upper-case hex must reach the card as the same bytes.
TEST_F(Excute, EitherCaseGivesTheSameCommand) {
  auto card = card_in(kc::kUser);
  long h = open_powered();
  char lower[] = "00a404000ba0000000994b4f5256414e";
  char upper[] = "00A404000BA0000000994B4F5256414E";
  char odd[] = "00A404000BA0000000994B4F5256414E7";  // a trailing odd digit is ignored
  char response[5000];
  EXPECT_EQ(ExcuteICC(h, lower, response), 0);
  EXPECT_EQ(ExcuteICC(h, upper, response), 0);
  EXPECT_EQ(ExcuteICC(h, odd, response), 0);
  ASSERT_EQ(card->commands().size(), 3u);
  EXPECT_EQ(card->commands()[0], card->commands()[1]);
  EXPECT_EQ(card->commands()[0], card->commands()[2]);
  // 33 digits give 16 bytes, because the odd last digit is dropped; 16 = 5 + Lc 0B.
  EXPECT_EQ(card->commands()[0].size(), 16u);
  ICC_Reader_Close(h);
}

// The hex members send to slot byte 0C (user card) or 0D (SAM 1). ExcutePSAM uses the plain route
// with two reports; ExcuteICCPSAM and ExcuteICCPSAMASC use the wide route with one.
TEST_F(Excute, MembersUseTheirSlotAndRoute) {
  // A 23-byte APDU: two reports on the plain route, one on the wide route.
  char cmd[] =
      "00A4040012"
      "4B4F5256414E2E544553542E4150502E3138";
  long h = open_powered(0x11);
  char out[5000];
  struct Case {
    const char* what;
    std::function<int()> call;
    std::uint8_t slot;
    std::size_t reports;
  };
  const Case cases[] = {
      {"ExcuteICC", [&] { return ExcuteICC(h, cmd, out); }, 0x0C, 2},
      {"ExcuteICCASC", [&] { return ExcuteICCASC(h, cmd, out); }, 0x0C, 2},
      {"ExcuteICCPIN", [&] { return ExcuteICCPIN(h, cmd); }, 0x0C, 2},
      {"ExcutePSAM", [&] { return ExcutePSAM(h, cmd, out); }, 0x0D, 2},
      {"ExcuteICCPSAM", [&] { return ExcuteICCPSAM(h, cmd, out); }, 0x0D, 1},
      {"ExcuteICCPSAMASC", [&] { return ExcuteICCPSAMASC(h, cmd, out); }, 0x0D, 1},
  };
  unsigned char atr[64];
  // This powers the user card; open_powered(0x11) powered SAM 1. The members' return values are
  // ignored.
  ICC_Reader_pre_PowerOn(h, 0x01, atr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bus().clear_logs();
    c.call();
    // The report count also shows that each member sent only its one command and no follow-up.
    ASSERT_EQ(bus().sent().size(), c.reports);
    EXPECT_EQ(bus().sent()[0][6], c.slot);
  }
  ICC_Reader_Close(h);
}

// ---------------------------------------------------------------- PIN

// A card that answers VERIFY (INS 20) with a set status word: the way the
// card models of later subsystems specialise the generic card.
class PinCard : public ksim::Iso7816Card {
 public:
  PinCard() : Iso7816Card(ksim::atrs::no_ta1()) {}
  Bytes verify_answer = ksim::sw(0x9000);

 protected:
  // INS 20 returns verify_answer unchanged, even an answer without a valid status word. Every
  // other command goes to the generic card.
  Bytes handle(const ksim::Apdu& a) override {
    if (a.ins == 0x20) return verify_answer;
    return Iso7816Card::handle(a);
  }
};

// The rule across these cases: 9000 gives 0, and 63Cx with x above 0 gives x. Any other status
// word gives SW1 (0x63 = 99, 0x69 = 105, 0x65 = 101). An answer with no two-byte status word, or
// with 00 00, gives 1000. 63C0 thus gives 0x63, not the 0 of 9000.
TEST_F(Excute, PinVerdicts) {
  auto card = std::make_shared<PinCard>();
  place_powered(kc::kUser, card);
  long h = open_reader();
  struct Case {
    Bytes answer;
    int verdict;
  };
  const Case cases[] = {
      {ksim::sw(0x9000), 0},    {ksim::sw(0x63C2), 2},    {ksim::sw(0x63CF), 15},  {ksim::sw(0x63C0), 0x63},
      {ksim::sw(0x6300), 0x63}, {ksim::sw(0x6983), 105},  {ksim::sw(0x6581), 101}, {Bytes{0x90}, 1000},
      {Bytes{}, 1000},          {ksim::sw(0x0000), 1000},
  };
  char cmd[] = "0020000003123456";
  for (const auto& c : cases) {
    SCOPED_TRACE(ksim::hex(c.answer));
    card->verify_answer = c.answer;
    EXPECT_EQ(ExcuteICCPIN(h, cmd), c.verdict);
  }
  // The PIN command reaches the card as given.
  EXPECT_EQ(card->commands().back(), (Bytes{0x00, 0x20, 0x00, 0x00, 0x03, 0x12, 0x34, 0x56}));
  // No completion on the PIN form: a 61xx answer is a verdict like any other.
  card->verify_answer = ksim::sw(0x6110);
  const auto before = card->commands().size();
  // 6110 gives SW1 0x61, and the card sees exactly one more command, so no GET RESPONSE was sent.
  EXPECT_EQ(ExcuteICCPIN(h, cmd), 0x61);
  EXPECT_EQ(card->commands().size(), before + 1);
  ICC_Reader_Close(h);
}

// ---------------------------------------------------------------- completion paths

TEST_F(Excute, CompletionPaths) {
  // 16 bytes of D1, used both as answer data and as the expected length 0x10.
  const Bytes d16(16, 0xD1);
  struct Case {
    const char* what;
    const char* cmd;
    std::vector<Bytes> answers;
    int rc;
    std::string response;         // hex text when rc == 0
    std::vector<Bytes> commands;  // what the card received
  };
  // These cases cover several rules. A 61xx is followed by one GET RESPONSE with Le xx; a 61xx in
  // its answer is returned as it stands. A 6Cxx is followed by one re-send with P3 = xx, appended
  // when the command had four bytes; a second 6Cxx ends the exchange with that status. 9xxx counts
  // as success. A refused follow-up returns its status word with the output untouched.
  const Case cases[] = {
      {"second 61xx after GET RESPONSE is accepted",
       "00A4040002A001",
       {ksim::sw(0x6110), with_sw(d16, 0x6108)},
       0,
       hex_text(d16) + "6108",
       {{0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x01}, {0x00, 0xC0, 0x00, 0x00, 0x10}}},
      {"GET RESPONSE refused",
       "00A4040002A001",
       {ksim::sw(0x6110), ksim::sw(0x6A82)},
       0x6A82,
       "",
       {{0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x01}, {0x00, 0xC0, 0x00, 0x00, 0x10}}},
      {"6Cxx on a case-1 command grows a P3",
       "00CA9F7F",
       {ksim::sw(0x6C05), with_sw({1, 2, 3, 4, 5}, 0x9000)},
       0,
       "01020304059000",
       {{0x00, 0xCA, 0x9F, 0x7F}, {0x00, 0xCA, 0x9F, 0x7F, 0x05}}},
      {"6Cxx then 61xx",
       "00B2010400",
       {ksim::sw(0x6C10), ksim::sw(0x6110), with_sw(d16, 0x9000)},
       0,
       hex_text(d16) + "9000",
       {{0x00, 0xB2, 0x01, 0x04, 0x00}, {0x00, 0xB2, 0x01, 0x04, 0x10}, {0x00, 0xC0, 0x00, 0x00, 0x10}}},
      {"6Cxx re-send refused",
       "00B2010400",
       {ksim::sw(0x6C10), ksim::sw(0x6A83)},
       0x6A83,
       "",
       {{0x00, 0xB2, 0x01, 0x04, 0x00}, {0x00, 0xB2, 0x01, 0x04, 0x10}}},
      {"6Cxx twice is not a loop",
       "00B2010400",
       {ksim::sw(0x6C10), ksim::sw(0x6C11)},
       0x6C11,
       "",
       {{0x00, 0xB2, 0x01, 0x04, 0x00}, {0x00, 0xB2, 0x01, 0x04, 0x10}}},
      {"9xxx is accepted", "00B2010400", {with_sw({0xAB}, 0x9001)}, 0, "AB9001", {{0x00, 0xB2, 0x01, 0x04, 0x00}}},
  };
  long h = open_reader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh scripted card per case, so its command log holds only that case.
    auto card = script(kc::kUser, c.answers);
    // The members take a writable char*, so the literal is copied together with its NUL.
    std::vector<char> cmd(c.cmd, c.cmd + std::strlen(c.cmd) + 1);
    char response[5000];
    std::memset(response, 'x', sizeof response);
    EXPECT_EQ(ExcuteICC(h, cmd.data(), response), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(response), c.response);
    } else {
      EXPECT_EQ(response[0], 'x');
    }
    EXPECT_EQ(card->commands, c.commands);
  }
  ICC_Reader_Close(h);
}

// ---------------------------------------------------------------- failures

TEST_F(Excute, FailureCodesOfEachMember) {
  long h = open_reader();
  char good[] = "0084000008";
  // 'G' is not a hex digit.
  char bad[] = "00A4G40000";
  struct Case {
    const char* what;
    std::function<int(char*, char*)> call;
    int exchange_failed;
    int not_hex;
  };
  // Each member has its own codes for a failed exchange and for text that is not hex. ExcuteICC
  // passes on the exchange's code and gives KORVAN_E_BAD_HEX; the others return one fixed number
  // for both.
  const Case cases[] = {
      {"ExcuteICC", [&](char* c, char* o) { return ExcuteICC(h, c, o); }, KORVAN_E_STATUS, KORVAN_E_BAD_HEX},
      {"ExcutePSAM", [&](char* c, char* o) { return ExcutePSAM(h, c, o); }, 1001, 1001},
      {"ExcuteICCPSAM", [&](char* c, char* o) { return ExcuteICCPSAM(h, c, o); }, 1000, 1000},
      {"ExcuteICCASC", [&](char* c, char* o) { return ExcuteICCASC(h, c, o); }, -1002, -1002},
      {"ExcuteICCPSAMASC", [&](char* c, char* o) { return ExcuteICCPSAMASC(h, c, o); }, 1002, 1002},
      {"ExcuteICCPIN", [&](char* c, char*) { return ExcuteICCPIN(h, c); }, 1000, 1000},
  };
  // Both cards are out of the reader: every exchange ends in a reader status.
  kc::remove(reader(), kc::kUser);
  kc::remove(reader(), kc::kSam1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char out[5000];
    std::memset(out, 'x', sizeof out);
    bus().clear_logs();
    // Text that is not hex fails before any report is sent.
    EXPECT_EQ(c.call(bad, out), c.not_hex);
    EXPECT_TRUE(bus().sent().empty()) << "a command that is not hex is not sent";
    // With both slots empty the exchange ends in a reader status, which each member turns into its
    // own code.
    EXPECT_EQ(c.call(good, out), c.exchange_failed);
    EXPECT_EQ(out[0], 'x');
  }
  ICC_Reader_Close(h);
}

// Each case breaks off on a follow-up answer: an empty answer or a single byte.
TEST_F(Excute, ExchangeFailuresOnTheCompletionPaths) {
  long h = open_reader();
  char cmd[] = "00B2010400";
  char response[5000];
  struct Case {
    const char* what;
    std::vector<Bytes> answers;
    int icc;   // ExcuteICC
    int psam;  // ExcutePSAM on the same answers
  };
  // ExcuteICC gives KORVAN_E_NO_SW when a GET RESPONSE right after the first command gets nothing.
  // It gives 1000 once a re-send has taken place. ExcutePSAM gives 1001 in every case.
  const Case cases[] = {
      {"GET RESPONSE without answer", {ksim::sw(0x6110), Bytes{}}, KORVAN_E_NO_SW, 1001},
      {"re-send without answer", {ksim::sw(0x6C10), Bytes{}}, 1000, 1001},
      {"GET RESPONSE after re-send without answer", {ksim::sw(0x6C10), ksim::sw(0x6110), Bytes{0x61}}, 1000, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same answers are scripted in the user slot and in SAM 1, for the two members.
    script(kc::kUser, c.answers);
    script(kc::kSam1, c.answers);
    std::memset(response, 'x', sizeof response);
    EXPECT_EQ(ExcuteICC(h, cmd, response), c.icc);
    EXPECT_EQ(ExcutePSAM(h, cmd, response), c.psam);
    EXPECT_EQ(response[0], 'x');
  }
  ICC_Reader_Close(h);
}

// The wide-slot members complete 61xx and 6Cxx answers like the others, on
// the wide route: the follow-up command goes to SAM 1 (slot byte 0x0D) as
// one report, without the plain exchange's trailing zero byte.
TEST_F(Excute, WideSlotMembersCompleteTheirAnswers) {
  // d16 fills GET RESPONSE's Le 0x10 and d15 the re-sent Le 0x0F.
  const Bytes d16(16, 0xD1);
  const Bytes d15(15, 0xD2);
  struct Case {
    const char* what;
    const char* cmd;
    std::vector<Bytes> answers;
    Bytes data;                   // the answer's data
    std::string sw;               // its final status word, as text
    std::vector<Bytes> commands;  // what the card received
    const char* last_report;      // the last report on the wire
  };
  const Case cases[] = {
      {"61xx: GET RESPONSE",
       "00A4040002A001",
       {ksim::sw(0x6110), with_sw(d16, 0x9000)},
       d16,
       "9000",
       {{0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x01}, {0x00, 0xC0, 0x00, 0x00, 0x10}},
       "02 08 00 08 00 72 0D 00 00 C0 00 00 10 AF"},
      {"6Cxx: sent again with Le",
       "00B0000006",
       {ksim::sw(0x6C0F), with_sw(d15, 0x9000)},
       d15,
       "9000",
       {{0x00, 0xB0, 0x00, 0x00, 0x06}, {0x00, 0xB0, 0x00, 0x00, 0x0F}},
       "02 08 00 08 00 72 0D 00 00 B0 00 00 0F C0"},
      {"6Cxx then 61xx",
       "00B2010400",
       {ksim::sw(0x6C10), ksim::sw(0x6110), with_sw(d16, 0x9000)},
       d16,
       "9000",
       {{0x00, 0xB2, 0x01, 0x04, 0x00}, {0x00, 0xB2, 0x01, 0x04, 0x10}, {0x00, 0xC0, 0x00, 0x00, 0x10}},
       "02 08 00 08 00 72 0D 00 00 C0 00 00 10 AF"},
  };
  long h = open_reader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> cmd(c.cmd, c.cmd + std::strlen(c.cmd) + 1);

    // The bus log is cleared after scripting, so the checks below see only this member's reports.
    auto card = script(kc::kSam1, c.answers);
    bus().clear_logs();
    char response[5000];
    std::memset(response, 'x', sizeof response);
    // The text holds the final data and status word only, not the 61xx or 6Cxx that came first.
    ASSERT_EQ(ExcuteICCPSAM(h, cmd.data(), response), 0);
    EXPECT_EQ(std::string(response), hex_text(c.data) + c.sw);
    EXPECT_EQ(card->commands, c.commands);
    EXPECT_EQ(sent_hex().back(), report_hex(c.last_report));
    // Each five-byte command, follow-ups included, fits in one wide report.
    EXPECT_EQ(sent_hex().size(), c.commands.size()) << "one report per command";

    // A new script, because the first run used up its answers.
    card = script(kc::kSam1, c.answers);
    char data[300];
    std::memset(data, 'x', sizeof data);
    // The byte form returns the data count and writes neither the status word nor a terminator.
    ASSERT_EQ(ExcuteICCPSAMASC(h, cmd.data(), data), static_cast<int>(c.data.size()));
    EXPECT_EQ(Bytes(data, data + c.data.size()), c.data);
    EXPECT_EQ(data[c.data.size()], 'x');
    EXPECT_EQ(card->commands, c.commands);
  }
  ICC_Reader_Close(h);
}

// A reader that stays busy (the busy time-out, -16) fails an exchange like
// any other failure: ExcuteICC passes its first exchange's code on, every
// other member gives its own fixed code. The wide-slot exchange does not
// wait: busy is a reader status there.
TEST_F(Excute, BusyTimeOutFollowsEachMembersRule) {
  long h = open_powered(0x11);
  char cmd[] = "0084000008";
  // Expected codes for each member while the reader stays busy.
  const MemberCase cases[] = {
      {"ExcuteICC", [&](char* o) { return ExcuteICC(h, cmd, o); }, KORVAN_E_BUSY_TIMEOUT},
      {"ExcutePSAM", [&](char* o) { return ExcutePSAM(h, cmd, o); }, 1001},
      {"ExcuteICCASC", [&](char* o) { return ExcuteICCASC(h, cmd, o); }, -1002},
      {"ExcuteICCPIN", [&](char*) { return ExcuteICCPIN(h, cmd); }, 1000},
      {"ExcuteICCPSAM", [&](char* o) { return ExcuteICCPSAM(h, cmd, o); }, 1000},
      {"ExcuteICCPSAMASC", [&](char* o) { return ExcuteICCPSAMASC(h, cmd, o); }, 1002},
  };
  // stay_busy is reset after the loop so that ICC_Reader_Close is not met by a busy reader.
  reader().stay_busy = true;
  for (const auto& c : cases) expect_failure(c);
  reader().stay_busy = false;
  ICC_Reader_Close(h);
}

TEST_F(Excute, HostileAnswersGiveClearCodes) {
  long h = open_reader();
  char cmd[] = "00B0000000";
  struct Case {
    const char* what;
    Bytes answer;
    int icc, icc_asc, psam, psam_asc;
  };
  // A 2500-byte answer needs 5000 digits plus a NUL, too long for the hex text. A 301-byte answer
  // is too long for the byte form but fits the hex one. Answers without a valid status word fail
  // every member.
  const Case cases[] = {
      // An empty answer is not an empty success.
      {"empty answer", {}, KORVAN_E_NO_SW, -1002, 1000, 1002},
      {"one byte, no status word", {0x90}, KORVAN_E_NO_SW, -1002, 1000, 1002},
      {"00 00 is not a status word", {0x00, 0x00}, KORVAN_E_NO_SW, -1002, 1000, 1002},
      {"2,500 bytes do not fit the hex text", with_sw(Bytes(2498, 0x11), 0x9000), KORVAN_E_REPLY_TOO_LONG, -1002, 1000,
       1002},
      {"301 bytes do not fit the byte form", with_sw(Bytes(299, 0x11), 0x9000), 0, -1002, 0, 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each call gets a new script holding the one answer, and a 6000-byte output larger than any
    // limit here. A refusal therefore comes from the member's own limit, and the output must stay
    // untouched.
    auto run = [&](std::uint8_t slot_byte, const std::function<int(char*)>& call, int expect) {
      script(slot_byte, {c.answer});
      std::vector<char> out(6000, 'x');
      EXPECT_EQ(call(out.data()), expect);
      if (expect != 0) {
        EXPECT_EQ(out[0], 'x');
      }
    };
    run(
        kc::kUser, [&](char* o) { return ExcuteICC(h, cmd, o); }, c.icc);
    run(
        kc::kUser, [&](char* o) { return ExcuteICCASC(h, cmd, o); }, c.icc_asc);
    run(
        kc::kSam1, [&](char* o) { return ExcuteICCPSAM(h, cmd, o); }, c.psam);
    run(
        kc::kSam1, [&](char* o) { return ExcuteICCPSAMASC(h, cmd, o); }, c.psam_asc);
  }
  ICC_Reader_Close(h);
}

TEST_F(Excute, LargestAnswersFillTheDocumentedBuffersExactly) {
  long h = open_reader();
  char cmd[] = "00B0000000";
  // 2,499 bytes: 4,998 hex digits and the NUL.
  script(kc::kUser, {with_sw(Bytes(2497, 0xAB), 0x9000)});
  // 2497 + 2 = 2499 bytes make 4998 digits and the NUL: 4999 chars, exactly the buffer.
  auto text = std::make_unique<char[]>(4999);
  ASSERT_EQ(ExcuteICC(h, cmd, text.get()), 0);
  // Index 4994 is the first digit after the 4994 data digits, the start of "9000".
  EXPECT_EQ(text[4994], '9');
  EXPECT_EQ(text[4998], '\0');
  // 300 bytes: 298 data bytes, no terminator.
  script(kc::kSam1, {with_sw(Bytes(298, 0xCD), 0x9000)});
  // 298 + 2 = 300 bytes; only the 298 data bytes are written, filling the buffer.
  auto data = std::make_unique<char[]>(298);
  ASSERT_EQ(ExcuteICCPSAMASC(h, cmd, data.get()), 298);
  EXPECT_EQ(static_cast<unsigned char>(data[297]), 0xCD);
  ICC_Reader_Close(h);
}

// ---------------------------------------------------------------- contactless members

class PiccExcute : public Excute {
 protected:
  // Lays `app` on the reader as the only ISO 14443-4 Type A card and
  // activates it through the library.
  long activate(ksim::CardPtr app) {
    // Clears the field and places one type A card with UID 11 22 33 44. It then runs SetTypeA,
    // Request, anticoll, Select and PowerOnTypeA on a new handle, and clears the bus log so later
    // checks see only the members' traffic.
    auto& field = ksim::rf_field(reader());
    field.clear();
    field.place(ksim::Picc::type_a(std::move(app), {0x11, 0x22, 0x33, 0x44}));
    long h = open_reader();
    unsigned char uid[10], answer[28];
    EXPECT_EQ(PICC_Reader_SetTypeA(h), 0);
    EXPECT_EQ(PICC_Reader_Request(h), 0);
    EXPECT_EQ(PICC_Reader_anticoll(h, uid), 0);
    EXPECT_EQ(PICC_Reader_Select(h), 0);
    EXPECT_GE(PICC_Reader_PowerOnTypeA(h, answer), 0);
    bus().clear_logs();
    return h;
  }
};

TEST_F(PiccExcute, CompletionAndOutputsOverTheContactlessExchange) {
  auto card = ksim::sample_user_card(/*t0=*/true);
  long h = activate(card);
  char select[] = "00A404000BA0000000994B4F5256414E";
  char response[5000] = {};
  testing::internal::CaptureStdout();
  // The T=0 sample card answers this SELECT with 610F, which PICCExcuteICC completes. Exactly
  // "start2" is expected on standard output for this call, and nothing for the challenge below.
  ASSERT_EQ(PICCExcuteICC(h, select, response), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "start2") << "the first answer was 610F";
  EXPECT_STREQ(response, "6F0D840BA0000000994B4F5256414E9000");
  // GET RESPONSE carries Le 0F, the length from the 610F.
  EXPECT_EQ(card->commands().back(), (Bytes{0x00, 0xC0, 0x00, 0x00, 0x0F}));
  // Two APDUs crossed the field: the SELECT and the GET RESPONSE.
  EXPECT_EQ(ksim::rf_field(reader()).apdus.size(), 2u);

  char challenge[] = "0084000008";
  char data[16];
  std::memset(data, 0x7E, sizeof data);
  testing::internal::CaptureStdout();
  EXPECT_EQ(PICCExcuteICCASC(h, challenge, data), 8);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Bytes(data, data + 8), card->last_challenge());
  EXPECT_EQ(data[8], 0x7E);

  char read[] = "00b0000006";  // no current EF: 6986
  // A refusing status word comes back as the return value on both forms.
  EXPECT_EQ(PICCExcuteICC(h, read, response), 0x6986);
  EXPECT_EQ(PICCExcuteICCASC(h, read, data), 0x6986);
  ICC_Reader_Close(h);
}

// The same verdict rule as the contact PIN member: SW 63C2 gives 2, 6983 gives SW1 105, 63C0 gives
// 0x63 and 9000 gives 0.
TEST_F(PiccExcute, PinVerdicts) {
  auto card = std::make_shared<PinCard>();
  long h = activate(card);
  char cmd[] = "0020000003123456";
  card->verify_answer = ksim::sw(0x63C2);
  EXPECT_EQ(PICCExcutePIN(h, cmd), 2);
  card->verify_answer = ksim::sw(0x6983);
  EXPECT_EQ(PICCExcutePIN(h, cmd), 105);
  card->verify_answer = ksim::sw(0x63C0);
  EXPECT_EQ(PICCExcutePIN(h, cmd), 0x63);
  card->verify_answer = ksim::sw(0x9000);
  EXPECT_EQ(PICCExcutePIN(h, cmd), 0);
  ICC_Reader_Close(h);
}

// A card that asks for more time without end (the waiting-time limit, -41)
// fails the exchange: each contactless member gives its own fixed code.
TEST_F(PiccExcute, WaitingTimeLimitFollowsEachMembersRule) {
  long h = open_reader();
  char cmd[] = "0084000008";
  const MemberCase cases[] = {
      {"PICCExcuteICC", [&](char* o) { return PICCExcuteICC(h, cmd, o); }, 1000},
      {"PICCExcuteICCASC", [&](char* o) { return PICCExcuteICCASC(h, cmd, o); }, 1002},
      {"PICCExcutePIN", [&](char*) { return PICCExcutePIN(h, cmd); }, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh card for each member: the abandoned exchange leaves the card
    // waiting for the answer to its last request.
    auto& field = ksim::rf_field(reader());
    // The card is replaced and activated again on the same open handle before each member.
    field.clear();
    auto picc = ksim::Picc::type_a(ksim::sample_user_card(), {0x11, 0x22, 0x33, 0x44});
    field.place(picc);
    unsigned char uid[10], answer[28];
    ASSERT_EQ(PICC_Reader_Request(h), 0);
    ASSERT_EQ(PICC_Reader_anticoll(h, uid), 0);
    ASSERT_EQ(PICC_Reader_Select(h), 0);
    ASSERT_GE(PICC_Reader_PowerOnTypeA(h, answer), 0);
    // wtx_requests = -1 makes the card keep asking for more time, so the exchange runs into the
    // waiting-time limit.
    picc->wtx_requests = -1;
    expect_failure(c);
  }
  ICC_Reader_Close(h);
}

// The scripted answers are used up one per exchange, in order: 2500 bytes, 301 bytes, a single
// byte, then 300 bytes. The order of the calls below decides which answer each member gets.
TEST_F(PiccExcute, FailuresAndAnswersThatDoNotFit) {
  auto card = std::make_shared<ScriptedCard>(std::vector<Bytes>{with_sw(Bytes(2498, 0x11), 0x9000),
                                                                with_sw(Bytes(299, 0x22), 0x9000), Bytes{0x90},
                                                                with_sw(Bytes(298, 0x33), 0x9000)});
  long h = activate(card);
  char cmd[] = "00B0000000";
  char bad[] = "00B0X00000";
  std::vector<char> out(6000, 'x');
  // 2500 bytes would need 5000 digits plus a NUL.
  EXPECT_EQ(PICCExcuteICC(h, cmd, out.data()), 1000) << "2,500 bytes do not fit the hex text";
  EXPECT_EQ(PICCExcuteICCASC(h, cmd, out.data()), 1002) << "301 bytes do not fit the byte form";
  EXPECT_EQ(PICCExcutePIN(h, cmd), 1000) << "one byte, no status word";
  EXPECT_EQ(out[0], 'x');
  // The 300-byte answer's 298 data bytes fill a buffer of exactly 298.
  auto exact = std::make_unique<char[]>(298);
  EXPECT_EQ(PICCExcuteICCASC(h, cmd, exact.get()), 298);
  bus().clear_logs();
  // 'X' is not a hex digit, so each member fails before anything is sent.
  EXPECT_EQ(PICCExcuteICC(h, bad, out.data()), 1000);
  EXPECT_EQ(PICCExcuteICCASC(h, bad, out.data()), 1002);
  EXPECT_EQ(PICCExcutePIN(h, bad), 1000);
  EXPECT_TRUE(bus().sent().empty());
  // No card in the field any more.
  ksim::rf_field(reader()).clear();
  // With the field empty, each member returns its fixed code.
  EXPECT_EQ(PICCExcuteICC(h, cmd, out.data()), 1000);
  EXPECT_EQ(PICCExcuteICCASC(h, cmd, out.data()), 1002);
  EXPECT_EQ(PICCExcutePIN(h, cmd), 1000);
  // Handle 0 also gives 1000.
  EXPECT_EQ(PICCExcuteICC(0, cmd, out.data()), 1000);
  EXPECT_EQ(out[0], 'x');
  ICC_Reader_Close(h);
}

// chartoint22 maps '0'-'9', 'A'-'F' and 'a'-'f' to 0..15. Anything else gives 1000, including '/'
// and ':' on either side of the digits and 'G' or 'g' just past F.
TEST(Chartoint22, DigitValues) {
  struct Case {
    char c;
    int v;
  };
  const Case cases[] = {{'0', 0},    {'9', 9},    {'A', 10},   {'F', 15},    {'a', 10},   {'f', 15},
                        {'G', 1000}, {'g', 1000}, {' ', 1000}, {'\0', 1000}, {'/', 1000}, {':', 1000}};
  for (const auto& c : cases) EXPECT_EQ(chartoint22(c.c), c.v) << c.c;
}

}  // namespace
