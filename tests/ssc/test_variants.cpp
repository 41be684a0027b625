// The narrower reads on an open reader: ReadSiCard, readTSi44, readTSi22,
// iReadSiCardNo and PICC_Si, their records, printed texts, codes and
// messages.
#include <array>
#include <cstring>

#include "ssc_test.h"

namespace {

using namespace ssctest;

// Fixture for the narrower reads: each test gets a reader opened after the base setup and closed
// before the base teardown, so every call below runs on a handle the test owns.
class Variants : public SscTest {
 protected:
  void SetUp() override {
    SscTest::SetUp();
    handle = open_reader();
  }
  void TearDown() override {
    ICC_Reader_Close(handle);
    SscTest::TearDown();
  }
  // Places one card, by contact when where is 1 or in the RF field when it is 2. It keeps the card
  // that place returns in last, so a test can look at the commands that card received.
  void only(const sc::CardData& d, int where = 1) { last = place(where, d); }
  long handle = 0;
  std::shared_ptr<sc::SocialSecurityCard> last;
};

// Both buffers start as "-" so a test can tell a buffer the call never wrote from one it cleared.
// On every failure the data buffer must still read "-".
struct Out {
  std::array<char, 256> data{};
  std::array<char, 64> msg{};
  Out() {
    std::strcpy(data.data(), "-");
    std::strcpy(msg.data(), "-");
  }
};

// Record that ReadSiCard and readTSi44 both give for the generation-2 sample: area code, social
// security number, card number, card identifier, name, version, issue date and an empty validity
// field, each followed by "|".
const char kEight2[] = "350200|350203198512120027|B87654321|350200D1560000050000112233445566|李余|2.00|20120315||";

// ---------------------------------------------------------------- ReadSiCard

TEST_F(Variants, ReadSiCard) {
  // A successful ReadSiCard prints nothing and leaves the message buffer as it was.
  only(sc::sample(2));
  Out o;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReadSiCard(handle, o.data.data(), o.msg.data()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // A validity of FF FF FF FF leaves the eighth field empty.
  EXPECT_EQ(std::string(o.data.data()), kEight2);
  EXPECT_EQ(std::string(o.msg.data()), "-");
}

// One step of ReadSiCard is broken per case. The codes run from -2 to -11 in the order the steps
// are sent. The message buffer holds the failing command: the select commands in upper-case hex,
// and the record reads with an EF05 or EF06 prefix in lower case. Only the three select failures
// print anything.
TEST_F(Variants, ReadSiCardFailures) {
  struct Case {
    Change change;
    int rc;
    std::string msg;
    std::string printed;
  };
  const Case cases[] = {
      {refuse(kSelectSocial), -2, "00A404000F7378312E73682EC9E7BBE1B1A3D5CF", "MF失败\n"},
      {refuse(kSelectEf05), -3, "00A4020002EF05", "EF05失败\n"},
      {refuse({0x00, 0xB2, 0x01, 0x04, 0x12}, 0x6A83), -4, "EF05 00b2010412", ""},
      {mute({0x00, 0xB2, 0x07, 0x04}), -5, "EF05 00b207040B", ""},
      {mute({0x00, 0xB2, 0x03, 0x04}), -6, "EF05 00b2030406", ""},
      {refuse({0x00, 0xB2, 0x05, 0x04}, 0x6A83), -7, "EF05 00b2050406", ""},
      {refuse({0x00, 0xB2, 0x06, 0x04}, 0x6A83), -8, "EF05 00b2060406", ""},
      {refuse(kSelectEf06), -9, "00A4020002EF06", "EF06失败\n"},
      {mute({0x00, 0xB2, 0x01, 0x04, 0x14}), -10, "EF06 00b2010414", ""},
      {refuse(kReadName, 0x6A83), -11, "EF06  00b2020420", ""},
  };
  for (const Case& c : cases) {
    // Every case has its own return code, so the code alone identifies a failing case in the
    // trace.
    SCOPED_TRACE(c.rc);
    only(card(2, c.change));
    Out o;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReadSiCard(handle, o.data.data(), o.msg.data()), c.rc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(std::string(o.msg.data()), c.msg);
    EXPECT_EQ(std::string(o.data.data()), "-");
  }

  // No card; a negative handle is returned as it is.
  ksim::contact::remove(reader(), ksim::contact::kUser);
  // With the contact card removed, the reset fails with -1 and a printed line, and the message
  // stays "-". A negative handle is returned unchanged with the port message.
  Out o;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReadSiCard(handle, o.data.data(), o.msg.data()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "复位失败\n");
  EXPECT_EQ(std::string(o.msg.data()), "-");
  EXPECT_EQ(ReadSiCard(-7, o.data.data(), o.msg.data()), -7);
  EXPECT_EQ(std::string(o.msg.data()), "打开串口失败");
}

// ---------------------------------------------------------------- readTSi44

TEST_F(Variants, ReadTSi44) {
  // readTSi44 prints a line as it opens the application and one for each of the two EF05
  // selections. It returns the same eight-field record as ReadSiCard.
  only(sc::sample(2));
  Out o;
  testing::internal::CaptureStdout();
  EXPECT_EQ(readTSi44(handle, o.data.data()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "打开主目录\nEF05\nEF05\n");
  EXPECT_EQ(std::string(o.data.data()), kEight2);

  // A third-generation card is refused before its personal file is touched.
  only(sc::sample(3));
  Out g3;
  testing::internal::CaptureStdout();
  EXPECT_EQ(readTSi44(handle, g3.data.data()), -100);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string(g3.data.data()), "-");
  for (const auto& cmd : hex_list(last->commands())) EXPECT_EQ(cmd.find("EF06"), std::string::npos) << cmd;
}

// The first phase (application, the 00A4 0000 EF05 selection, the version read and record 01)
// fails with 10002 and prints the failing command in lower-case hex. The later steps, from the
// second EF05 selection on, return ReadSiCard's negative codes.
TEST_F(Variants, ReadTSi44Failures) {
  struct Case {
    Change change;
    int rc;
    std::string printed;
  };
  const Case cases[] = {
      {mute(kSelectSocial), 10002, "打开主目录\n00a404000f7378312e73682ec9e7bbe1b1a3d5cf失败\r\n"},
      {refuse({0x00, 0xA4, 0x00, 0x00, 0x02, 0xEF, 0x05}), 10002, "打开主目录\nEF05\n00a4000002ef05失败\n"},
      {mute({0x00, 0xB2, 0x03, 0x04, 0x04}), 10002, "打开主目录\nEF05\nEF05\n00b2030404失败\n"},
      {refuse({0x00, 0xB2, 0x01, 0x00}, 0x6A83), 10002, "打开主目录\nEF05\nEF05\n00b2010012失败\n"},
      {refuse(kSelectEf05), -3, "打开主目录\nEF05\nEF05\nEF05失败\n"},
      {refuse({0x00, 0xB2, 0x01, 0x04, 0x12}, 0x6A83), -4, "打开主目录\nEF05\nEF05\n"},
      {mute({0x00, 0xB2, 0x07, 0x04}), -5, "打开主目录\nEF05\nEF05\n"},
      // The version read with Le 4 is sent again with Le 6 (6C06): the second read with Le 6 fails.
      {mute({0x00, 0xB2, 0x03, 0x04, 0x06}, 1), -6, "打开主目录\nEF05\nEF05\n"},
      {refuse({0x00, 0xB2, 0x05, 0x04}, 0x6A83), -7, "打开主目录\nEF05\nEF05\n"},
      {refuse({0x00, 0xB2, 0x06, 0x04}, 0x6A83), -8, "打开主目录\nEF05\nEF05\n"},
      {refuse(kSelectEf06), -9, "打开主目录\nEF05\nEF05\nEF06失败\n"},
      {mute({0x00, 0xB2, 0x01, 0x04, 0x14}), -10, "打开主目录\nEF05\nEF05\n"},
      {refuse(kReadName, 0x6A83), -11, "打开主目录\nEF05\nEF05\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    only(card(2, c.change));
    Out o;
    testing::internal::CaptureStdout();
    EXPECT_EQ(readTSi44(handle, o.data.data()), c.rc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(std::string(o.data.data()), "-");
  }
  // With no contact card, readTSi44 returns 10001 and prints the reset failure.
  ksim::contact::remove(reader(), ksim::contact::kUser);
  Out o;
  testing::internal::CaptureStdout();
  EXPECT_EQ(readTSi44(handle, o.data.data()), 10001);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "大卡复位失败\n");
}

// ---------------------------------------------------------------- readTSi22

const char kSteps22[] = "EF05\n00b207000b\nEF06\n00b2080014\n00b2020420\n00b2040403\n";

// readTSi22 first prints the last 8 bytes of the reset information in hex. It gives six fields:
// card identifier, card number, social security number, name, sex and area code, with no trailing
// separator. Only generation 3 authenticates with the PSAM before the reads in kSteps22.
TEST_F(Variants, ReadTSi22) {
  struct Case {
    const char* what;
    int generation;
    std::string printed;
    std::string record;
  };
  const Case cases[] = {
      {"generation 2: no PSAM command", 2, std::string("323041876543210F\n") + kSteps22,
       "350200D1560000050000112233445566|B87654321|350203198512120027|李余|女|350200"},
      {"generation 3: authenticated", 3,
       std::string("333041123456789A\nbfde re=2\nBFDE re=2\n80fa re=16\n0082成功\n") + kSteps22,
       "440300D15600000512345678ABCDEF01|A12345678|440305199001011234|张三丰|男|440300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    only(sc::sample(c.generation));
    // A default PSAM is put in for each case, so the generation-2 case can check that no command
    // reached it.
    put_psam({});
    Out o;
    testing::internal::CaptureStdout();
    EXPECT_EQ(readTSi22(handle, o.data.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(std::string(o.data.data()), c.record);
    if (c.generation == 2) {
      EXPECT_TRUE(psam->commands().empty());
    } else {
      // The PSAM's two applications without its files, form A, the
      // encryption without Le, form B only, the encryption.
      std::vector<std::string> heads;
      // The first ten hex digits are CLA, INS, P1, P2 and the length byte. They are enough to tell
      // the selections, GET RESPONSE reads, both diversification forms and the encryptions apart.
      for (const auto& cmd : hex_list(psam->commands())) heads.push_back(cmd.substr(0, 10));
      EXPECT_EQ(heads, (std::vector<std::string>{"00A404000F", "00C0000013", "00A4040006", "00C000000A", "BFDE670828",
                                                 "80FA000010", "00C0000010", "BFDE670A28", "80FA000010",
                                                 "00C0000010"}));
      // Here the encryption command ends after its 16 data bytes, with no Le byte after them.
      const std::string encrypt =
          "80FA000010"
          "0102030405060708"
          "0000000000000000";
      // The PSAM records four diversification-related commands; the encryptions are at indexes 1
      // and 3, so both must equal encrypt.
      const auto sent = hex_list(psam->diversifications);
      ASSERT_EQ(sent.size(), 4u);
      EXPECT_EQ(sent[1], encrypt);
      EXPECT_EQ(sent[3], encrypt);
    }
  }
}

TEST_F(Variants, ReadTSi22Sex) {
  // Both the binary codes 0x01 and 0x02 and the digits '1' and '2' must map to the same sex text.
  const std::pair<std::uint8_t, const char*> cases[] = {{0x01, "男"}, {'1', "男"}, {0x02, "女"}, {'2', "女"}};
  for (const auto& [code, sex] : cases) {
    SCOPED_TRACE(sex);
    // The binding is copied into an init-capture because structured bindings cannot be captured by
    // a lambda before C++20.
    only(card(2, [code = code](sc::CardData& d) { d.sex = code; }));
    Out o;
    testing::internal::CaptureStdout();
    EXPECT_EQ(readTSi22(handle, o.data.data()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(o.data.data()),
              std::string("350200D1560000050000112233445566|B87654321|350203198512120027|李余|") + sex + "|350200");
  }
}

// The codes group by phase: 10002 for the first card reads, 10003 when the PSAM does not reset,
// -102 when either diversification form goes unanswered, -1 when authentication fails, and 10004
// for the second-phase reads. The unanswered name read gives 9999.
TEST_F(Variants, ReadTSi22Failures) {
  struct Case {
    const char* what;
    int generation;
    Change change;
    std::function<void(sc::PsamData&)> psam;
    bool psam_present;
    int rc;
    std::string printed;  // after the diversifier line
  };
  // Header of the second diversification form, as the BFDE670A28 command in the authenticated
  // trace shows. A fault on it lets form A succeed and stops the read at form B.
  const Bytes kFormB{0xBF, 0xDE, 0x67, 0x0A};
  const std::string g3 = "333041123456789A\n";
  const std::string g2 = "323041876543210F\n";
  const Case cases[] = {
      {"application", 2, mute(kSelectSocial), nullptr, true, 10002,
       g2 + "00a404000f7378312e73682ec9e7bbe1b1a3d5cf失败\r\n"},
      {"EF05", 2, refuse(kSelectEf05), nullptr, true, 10002, g2 + "00a4000002ef05失败\n"},
      {"version", 2, mute({0x00, 0xB2, 0x03, 0x04, 0x04}), nullptr, true, 10002, g2 + "00b2030404失败\n"},
      {"record 01", 2, refuse({0x00, 0xB2, 0x01, 0x00}, 0x6A83), nullptr, true, 10002, g2 + "00b2010012失败\n"},
      {"no PSAM", 3, nullptr, nullptr, false, 10003, g3 + "PSAM复位失败\n"},
      {"form A unanswered", 3, nullptr, [](sc::PsamData& p) { p.faults.push_back({kDiversify}); }, true, -102,
       g3 + "bfde re=-20\nbfde ERR\n"},
      {"form B unanswered", 3, nullptr, [&](sc::PsamData& p) { p.faults.push_back({kFormB}); }, true, -102,
       g3 + "bfde re=2\nBFDE re=-20\nBFDE ERR\n"},
      {"EXTERNAL AUTHENTICATE unanswered", 3, mute(kExternalAuth), nullptr, true, -1,
       g3 + "bfde re=2\nBFDE re=2\n80fa re=16\n"},
      {"PSAM of another issuer", 3, nullptr, [](sc::PsamData& p) { p.master = sc::another_master(); }, true, -1,
       g3 + "bfde re=2\nBFDE re=2\n80fa re=16\n外部认证失败\n"},
      {"EF05 again", 2, refuse(kSelectEf05, 0x6A82, 1), nullptr, true, 10004, g2 + "EF05\n00a4000002ef05失败\n"},
      {"card number", 2, mute({0x00, 0xB2, 0x07, 0x00}), nullptr, true, 10004,
       g2 + "EF05\n00b207000b\n00b207000b失败\n"},
      {"EF06", 2, refuse({0x00, 0xA4, 0x00, 0x00, 0x02, 0xEF, 0x06}), nullptr, true, 10004,
       g2 + "EF05\n00b207000b\nEF06\n00a4000002ef06失败\n"},
      {"number", 2, mute({0x00, 0xB2, 0x08, 0x00}), nullptr, true, 10004,
       g2 + "EF05\n00b207000b\nEF06\n00b2080014\n00b2080014失败\n"},
      {"name", 2, mute(kReadName), nullptr, true, 9999, g2 + "EF05\n00b207000b\nEF06\n00b2080014\n00b2020420\n"},
      {"sex", 2, mute({0x00, 0xB2, 0x04, 0x04}), nullptr, true, 10004,
       g2 + "EF05\n00b207000b\nEF06\n00b2080014\n00b2020420\n00b2040403\n00b2040403失败\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    only(card(c.generation, c.change));
    // Each case replaces the PSAM, or removes it when psam_present is false, so no fault carries
    // over from one case to the next.
    place_psam(c.psam, c.psam_present);
    Out o;
    testing::internal::CaptureStdout();
    EXPECT_EQ(readTSi22(handle, o.data.data()), c.rc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(std::string(o.data.data()), "-");
  }
  // With no contact card, readTSi22 returns 10001 and prints the reset failure, the same as
  // readTSi44.
  ksim::contact::remove(reader(), ksim::contact::kUser);
  Out o;
  testing::internal::CaptureStdout();
  EXPECT_EQ(readTSi22(handle, o.data.data()), 10001);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "大卡复位失败\n");
}

// ---------------------------------------------------------------- iReadSiCardNo

TEST_F(Variants, CardNumber) {
  // A generation of 0 means no card is placed on that interface. The contact card is tried first.
  // When the contact card fails to select its application, the output stays "-", whereas the
  // contactless path writes its own message.
  struct Case {
    const char* what;
    sc::CardData contact;  // generation 0: none
    sc::CardData field;
    long rc;
    std::string text;
  };
  sc::CardData none;
  none.generation = 0;
  const Case cases[] = {
      {"contact card", sc::sample(2), sc::sample(3), 0, "B87654321"},
      {"contactless card", none, sc::sample(3), 0, "A12345678"},
      {"no card", none, none, -2, "无卡"},
      {"contact application", card(2, refuse(kSelectSocial)), none, -1, "-"},
      {"contact EF05", card(2, mute(kSelectEf05)), none, -1, "指令执行错误05"},
      {"contactless application", none, card(3, refuse(kSelectSocial)), -1, "取MF失败"},
      {"contactless EF05", none, card(3, refuse(kSelectEf05)), -1, "指令执行错误05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ksim::contact::remove(reader(), ksim::contact::kUser);
    ksim::rf_field(reader()).clear();
    std::shared_ptr<sc::SocialSecurityCard> rf;
    if (c.contact.generation) in_contact(c.contact);
    // The contactless card is kept only so that the later check can confirm it received nothing.
    if (c.field.generation) rf = in_field(c.field);
    std::array<char, 32> out{};
    std::strcpy(out.data(), "-");
    EXPECT_EQ(iReadSiCardNo(handle, out.data()), c.rc);
    EXPECT_EQ(std::string(out.data()), c.text);
    // With a contact card present the contactless card is never asked.
    if (c.contact.generation && rf) {
      EXPECT_TRUE(rf->commands().empty());
    }
  }
  // A handle of -1 gives -11 and the reader-connection message, not the no-card result.
  std::array<char, 32> out{};
  EXPECT_EQ(iReadSiCardNo(-1, out.data()), -11);
  EXPECT_EQ(std::string(out.data()), "读卡器连接错");
}

// ---------------------------------------------------------------- PICC_Si

TEST_F(Variants, ContactlessCheck) {
  // Only the error buffer is passed; every output pointer is null. The err buffer starts zeroed,
  // so the check shows that success writes no error text.
  only(sc::sample(3), 2);
  std::array<char, 32> err{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(PICC_Si(handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    err.data()),
            0);
  // The ATS (12 78 80 70 02 and the reset bytes), then its last 8 bytes.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1278807002860F535343333041123456789A\nATR:\n333041123456789A\n");
  EXPECT_EQ(std::string(err.data()), "");
}

// A handle of 1 in a case stands for the fixture's open reader. A zero handle fails when the
// reader is set to type A; an empty field fails at the card request. A Mifare Classic 1K card
// answers the request but not the ISO 14443-4 activation, which gives -1. No case prints anything.
TEST_F(Variants, ContactlessCheckFailures) {
  struct Case {
    const char* what;
    long handle;  // 1: the open reader
    bool card, iso4;
    int rc;
    std::string msg;
  };
  const Case cases[] = {
      {"negative handle", -3, true, true, -1, "打开端口失败"},
      {"zero handle", 0, true, true, -2, "PICC_Reader_SetTypeA ERR"},
      {"no card", 1, false, false, -2, "PICC_Reader_Request ERR"},
      {"a card without ISO 14443-4", 1, true, false, -1, "社保卡复位失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ksim::rf_field(reader()).clear();
    if (c.card && c.iso4) in_field(sc::sample(3));
    if (c.card && !c.iso4)
      ksim::rf_field(reader()).place(ksim::Picc::mifare_classic(
          ksim::MifareClassic::sample(ksim::MifareClassic::Size::k1K, {0x01, 0x02, 0x03, 0x04})));
    std::array<char, 32> err{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(PICC_Si(c.handle == 1 ? handle : c.handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, err.data()),
              c.rc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(std::string(err.data()), c.msg);
  }
}

}  // namespace
