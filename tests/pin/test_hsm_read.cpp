// The card read with the host security module: Step 1's text for the HSM,
// Step 2 with the test HSM's answer, the card record; every failure with its
// code and message; the reader closed after every step.
#include <functional>

#include "pin_test.h"

namespace {

using namespace pintest;

class HsmRead : public PinTest {
 protected:
  std::pair<long, std::string> step1() {
    return call([](char* out) { return iReadCardBas_HSM_Step1(1, out); });
  }
  std::pair<long, std::string> step2(std::string key) {
    return call([&](char* out) { return iReadCardBas_HSM_Step2(key.data(), out); });
  }
  // Both steps without a failure: Step 2's record.
  std::string read_through() {
    auto [rc1, text1] = step1();
    EXPECT_EQ(rc1, 0) << text1;
    const auto answer = hsm.answer_read(text1);
    EXPECT_TRUE(answer) << text1;
    auto [rc2, text2] = step2(answer.value_or(""));
    EXPECT_EQ(rc2, 0) << text2;
    return text2;
  }
  bool closed() const { return reader_closed() && ReaderHandle == -1; }
};

// Step 2's record: eleven fields, the PSAM number zeros, the serial number
// in the place of psamcode, no jsno.
std::string eleven_fields(const Expected& e, const std::string& resetinfo) {
  return e.areacode + "|" + e.ssn + "|" + e.cardno + "|" + e.icno + "|" + e.name + "|" + resetinfo + "|" + e.ver +
         "|" + e.date + "|" + e.term + "|000000000000|KV2026120100042|";
}

TEST_F(HsmRead, EndToEndWithTheHsm) {
  struct Case {
    const char* what;
    int where;
    int generation;
    const char* code;
    bool marker;
    int is2;
  };
  const Case cases[] = {
      {"generation 3, contact", kContact, 3, "03", true, 0},
      {"generation 2, contact", kContact, 2, "01", false, 1},
      {"generation 3, contactless", kField, 3, "03", true, 0},
      {"generation 2, contactless", kField, 2, "02", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto card = place(c.where, sc::sample(c.generation));
    const Expected e = c.generation == 3 ? generation3() : generation2();

    auto [rc1, text1] = step1();
    ASSERT_EQ(rc1, 0) << text1;
    const std::string ch2 = ksim::hex(card->last_challenge(), "");
    EXPECT_EQ(text1, e.areacode + "|" + e.resetinfo + "|" + c.code + "|" + e.icno + "|" + internal_challenge(*card) +
                         "|0102030405060708|" + ch2 + "|" + (c.marker ? "0102030405060708" : "") +
                         "|000000000000|KV2026120100042|");
    EXPECT_EQ(ctrbhs, c.where);
    EXPECT_EQ(is2, c.is2);
    EXPECT_STREQ(cATR, e.resetinfo.c_str());
    // A version "3.00" card answers three GET CHALLENGE commands, others two.
    EXPECT_EQ(count_starting(*card, "0084000008"), c.generation == 3 ? 3 : 2);
    EXPECT_TRUE(closed());

    const auto answer = hsm.answer_read(text1);
    ASSERT_TRUE(answer);
    auto [rc2, text2] = step2(*answer);
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(text2, eleven_fields(e, e.resetinfo));
    // The external authentication answers challenge 2 with the HSM's bytes;
    // a card that needs none gets none.
    const std::string external = command_starting(*card, "0082");
    if (c.is2 == 0)
      EXPECT_EQ(external, "0082000A10" + answer->substr(2, 32));
    else
      EXPECT_EQ(external, "");
    EXPECT_EQ(card->authenticated(), c.is2 == 0);
    EXPECT_TRUE(closed());
  }
}

// What the card sees over the two steps of a version "3.00" read by
// contact: Step 2 neither powers the card nor selects the application again.
TEST_F(HsmRead, Generation3ContactCommands) {
  auto card = in_contact(sc::sample(3));
  const std::string record = read_through();
  ASSERT_EQ(record, eleven_fields(generation3(), generation3().resetinfo));
  const std::vector<std::string> seen = hex_list(card->commands());
  ASSERT_GE(seen.size(), 11u);
  const std::string ch1 = internal_challenge(*card);
  const std::vector<std::string> expected = {
      // Step 1
      "00A404000F7378312E73682EC9E7BBE1B1A3D5CF",
      "00C0000013",
      "00A4020002EF05",
      "00C000000D",
      "00B2010412",
      "00B2030006",
      "0084000008",
      "0088000010" + ch1 + "0102030405060708",  // a whole APDU: its 61xx is not completed
      "0084000008",
      "0084000008",
      // Step 2
      seen[10],  // EXTERNAL AUTHENTICATE, checked in EndToEndWithTheHsm
      "00A4020002EF05",
      "00C000000D",
      "00B2010412",
      "00B2030006",
      "00B2050006",
      "00B2060006",
      "00B207000B",
      "00A4020002EF06",
      "00C000000D",
      "00B2080014",
      "00B2020420",
      "00A4000002EF0D",
      "00C000000D",
      "00B2EA000D",
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(seen[10].substr(0, 10), "0082000A10");
  EXPECT_EQ(ksim::contact::slot(reader(), ksim::contact::kUser)->resets, 1);
  EXPECT_TRUE(psam->commands().empty());
}

TEST_F(HsmRead, AWrongAnswerFailsCleanly) {
  in_contact(sc::sample(3));
  auto [rc1, text1] = step1();
  ASSERT_EQ(rc1, 0);
  const TestHsm other(sc::another_master());
  auto [rc2, text2] = step2(other.answer_read(text1).value());
  EXPECT_EQ(rc2, -1);
  EXPECT_EQ(text2, "外部认证失败");
  EXPECT_TRUE(closed());
}

TEST_F(HsmRead, EmptyKeyOpensNothing) {
  in_contact(sc::sample(3));
  ASSERT_EQ(step1().first, 0);
  bus().clear_logs();
  auto [rc, text] = step2("");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(text, "pKey参数为空");
  EXPECT_TRUE(bus().calls.empty());
  EXPECT_TRUE(bus().transcript.empty());
  EXPECT_EQ(iReadCardBas_HSM_Step2(nullptr, std::array<char, kOut>{}.data()), -1);
}

TEST_F(HsmRead, Step1Failures) {
  const CardCase cases[] = {
      {"no card", 0, card(3), -2, "无卡"},
      {"the application, contact", kContact, card(3, refuse(kSelectSocial)), -1, "untouched"},
      {"EF05 unanswered, contact", kContact, card(3, mute(kSelectEf05)), -1, "指令执行错误05"},
  };
  run_cases(cases, [&] { return step1(); });
}

TEST_F(HsmRead, Step2Failures) {
  struct Case {
    const char* what;
    int where;
    sc::CardData card;
    long rc;
    std::string text;
    std::string printed;
  };
  const Case cases[] = {
      {"EXTERNAL AUTHENTICATE unanswered", kContact, card(3, mute(kExternalAuth)), -1, "untouched", ""},
      {"EXTERNAL AUTHENTICATE unanswered, contactless", kField, card(3, mute(kExternalAuth)), -1, "untouched", ""},
      {"EF05 unanswered", kContact, card(3, mute(kSelectEf05, 1)), -1, "指令执行错误05", ""},
      {"EF06 unanswered", kContact, card(2, mute(kSelectEf06)), -1, "指令执行错误06", ""},
      {"name unanswered", kContact, card(2, mute(kReadName)), -11, "untouched", "EF06  00b2020420\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    place(c.where, c.card);
    auto [rc1, text1] = step1();
    ASSERT_EQ(rc1, 0) << text1;
    testing::internal::CaptureStdout();
    auto [rc2, text2] = step2(hsm.answer_read(text1).value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(rc2, c.rc);
    EXPECT_EQ(text2, c.text);
    EXPECT_TRUE(closed());
  }
}

TEST_F(HsmRead, NoReader) {
  bus().reset();
  for (auto step : {std::function<long(char*)>([](char* o) { return iReadCardBas_HSM_Step1(1, o); }),
                    std::function<long(char*)>([](char* o) {
                      char key[] = "0|00112233445566778899AABBCCDDEEFF|";
                      return iReadCardBas_HSM_Step2(key, o);
                    })}) {
    auto [rc, text] = call(step);
    EXPECT_EQ(rc, -11);
    EXPECT_EQ(text, "读卡器连接错");
    EXPECT_TRUE(closed());
  }
}

// A reader whose serial number cannot be read: twenty zeros in Step 1's
// text; Step 2 does not test the result and places what it got (nothing).
TEST_F(HsmRead, SerialNumberUnreadable) {
  auto card = in_contact(sc::sample(2));
  reader().serial.clear();
  reader().replace(0x14, ksim::CommandDef{.name = "serial", .handle = [](ksim::Reader&, const ksim::Request&) {
                                            ksim::Response r = ksim::Response::error(0x05);
                                            r.rereads = 1;  // the host reads the answer twice
                                            return r;
                                          }});
  auto [rc1, text1] = step1();
  ASSERT_EQ(rc1, 0);
  EXPECT_EQ(text1.substr(text1.size() - 35), "|000000000000|00000000000000000000|");
  auto [rc2, text2] = step2(hsm.answer_read(text1).value());
  EXPECT_EQ(rc2, 0);
  EXPECT_EQ(text2.substr(text2.size() - 15), "|000000000000||");
}

// Step 2 on its own uses the initial state: the contact interface, the
// external authentication, an empty reset information. Here the card was
// powered, its application selected and a challenge fetched by hand.
TEST_F(HsmRead, Step2WithoutStep1) {
  auto card = in_contact(sc::sample(3));
  const long h = open_reader();
  unsigned char atr[64] = {};
  ASSERT_GT(ICC_Reader_pre_PowerOn(h, 0x01, atr), 0);
  char select[] = "00A404000F7378312E73682EC9E7BBE1B1A3D5CF";
  char challenge[] = "0084000008";
  char answer[64] = {};
  ASSERT_EQ(ExcuteICC(h, select, answer), 0);
  ASSERT_EQ(ExcuteICC(h, challenge, answer), 0);
  ASSERT_EQ(ICC_Reader_Close(h), 0);

  const Expected e = generation3();
  const std::string data = ksim::hex(
      sc::external_auth_data(sc::issuer_master(), 0x0A, ksim::unhex("3330411234 56789A"), e.areacode,
                             card->last_challenge()),
      "");
  auto [rc, text] = step2("0|" + data + "|");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(text, eleven_fields(e, ""));
}

// A ctrbhs that names neither interface (the application wrote it) finds no
// card instead of reading nothing.
TEST_F(HsmRead, UnknownInterface) {
  in_contact(sc::sample(2));
  ctrbhs = 7;
  auto [rc, text] = step2("0|00112233445566778899AABBCCDDEEFF|");
  EXPECT_EQ(rc, -2);
  EXPECT_EQ(text, "无卡");
  EXPECT_TRUE(closed());
}

}  // namespace
