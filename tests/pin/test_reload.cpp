// The PIN reload with the host security module, Steps 1 and 3: the
// request text, the command sent and the card's verdict, every failure with
// its code and message, the reader closed after every step.
#include "pin_test.h"

namespace {

using namespace pintest;

using Reload = PinTest;

TEST_F(Reload, Step1Text) {
  struct Case {
    const char* what;
    int where;
    int generation;
    std::string text_head;
    std::string catr;
  };
  const Case cases[] = {
      {"generation 3, contact", kContact, 3, "03|0090|", ""},
      {"generation 2, contact", kContact, 2, "01|0090|", ""},
      {"generation 3, contactless", kField, 3, "03|0090|", generation3().resetinfo},
      {"generation 2, contactless", kField, 2, "01|0090|", generation2().resetinfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // cATR is cleared before each case, so a contact case can show that it leaves it empty instead
    // of keeping the reset information of an earlier case.
    std::memset(cATR, 0, sizeof cATR);
    auto card = place(c.where, sc::sample(c.generation));
    auto [rc, text] = reload_step1();
    EXPECT_EQ(rc, 0);
    // The text is the generation prefix, then the hex of the card's last challenge with no
    // separator, then a fixed field. Generation 2 maps to "01": a generation 2 card whose
    // challenge is 11..88 gives "01|0090|1122334455667788|0102030405060708|".
    EXPECT_EQ(text, c.text_head + ksim::hex(card->last_challenge(), "") + "|0102030405060708|");
    EXPECT_EQ(ctrbhs, c.where);
    // c306 holds the card version as text: "3.00" for generation 3 and "2.00" for anything else.
    EXPECT_STREQ(c306, c.generation == 3 ? "3.00" : "2.00");
    // The reset information is kept for a contactless card only.
    EXPECT_EQ(std::string(cATR), c.catr);
    // GET CHALLENGE for 8 bytes is the last command the card sees, so the challenge in the text is
    // the one the card holds when Step 1 ends.
    EXPECT_EQ(hex_list(card->commands()).back(), "0084000008");
    EXPECT_EQ(command_starting(*card, "00A4"), "00A404000F7378312E73682EC9E7BBE1B1A3D5CF");
    EXPECT_EQ(count_starting(*card, "00A4000002EF05"), 1);  // EF05 by identifier
    // Each lookup is expected exactly once per call, so a repeated select or read fails the case.
    EXPECT_EQ(count_starting(*card, "00B2030006"), 1);
    EXPECT_TRUE(reader_closed());
  }
}

TEST_F(Reload, Step1Failures) {
  // A place of 0 puts no card anywhere. The message prefix shows which interface the search had
  // reached when the command failed.
  const CardCase cases[] = {
      {"no card", 0, card(3), -2, "无卡"},
      {"the application, contact", kContact, card(3, refuse(kSelectSocial)), -13, "接触-不支持该命令"},
      {"EF05, contact", kContact, card(3, refuse({0x00, 0xA4, 0x00, 0x00, 0x02, 0xEF, 0x05})), -13,
       "接触-不支持该命令"},
      {"the version unanswered, contact", kContact, card(3, mute({0x00, 0xB2, 0x03})), -13, "接触-不支持该命令"},
      {"the application, contactless", kField, card(3, refuse(kSelectSocial)), -13, "非接触-不支持该命令"},
      {"EF05, contactless", kField, card(2, refuse({0x00, 0xA4, 0x00, 0x00, 0x02, 0xEF, 0x05})), -13,
       "非接触-不支持该命令"},
  };
  run_cases(cases, [&] { return reload_step1(); });
}

// Step 3 sends the HSM's command as it is. Here the terminal authenticated
// itself for the reload and fetched the challenge by hand, as Step 2 does.
TEST_F(Reload, Step3Verdicts) {
  struct Case {
    const char* what;
    int where;
    bool authenticated;  // the card saw the authentication for the reload
    long rc;
    std::string text;
    std::string pin;  // the card's PIN afterwards
  };
  const Case cases[] = {
      {"accepted, contact", kContact, true, 0, "untouched", "654321"},
      {"accepted, contactless", kField, true, 0, "untouched", "654321"},
      {"refused (no authentication), contact", kContact, false, -1, "重置失败", "123456"},
      {"refused (no authentication), contactless", kField, false, -1, "重置失败", "123456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto card = place(c.where, sc::sample(3));
    // Step 1 runs first, so the card is selected and has issued a challenge before the manual
    // steps below.
    ASSERT_EQ(reload_step1().first, 0);
    const Expected e = generation3();
    // The same div and area code go into both the authentication data and the reload command.
    const Bytes div = ksim::unhex("33304112 3456789A");
    {
      // The test opens its own handle and closes it before Step 3, so the final reader_closed
      // check covers only the library's handles.
      const long h = open_reader();
      Bytes answer(64);
      if (c.authenticated) {
        // The header asks for 0x10 = 16 data bytes. Those 16 bytes plus the 5-byte header give the
        // length 21 passed to the reader call.
        Bytes apdu = ksim::unhex("0082000610");
        const Bytes data = sc::external_auth_data(sc::issuer_master(), 0x06, div, e.areacode, card->last_challenge());
        apdu.insert(apdu.end(), data.begin(), data.end());
        const long n = c.where == kContact ? ICC_Reader_Application(h, 0x01, 21, apdu.data(), answer.data())
                                           : PICC_Reader_Application(h, 21, apdu.data(), answer.data());
        // A 2-byte answer beginning with 0x90 is a bare success status word with no data.
        ASSERT_EQ(n, 2);
        ASSERT_EQ(answer[0], 0x90);
      }
      // This fetches a fresh challenge as Step 2 does, and the reload command built below is
      // derived from it.
      char challenge[] = "0084000008";
      char hex[64] = {};
      ASSERT_EQ(c.where == kContact ? ExcuteICC(h, challenge, hex) : PICCExcuteICC(h, challenge, hex), 0);
      ASSERT_EQ(ICC_Reader_Close(h), 0);
    }
    const Bytes command = sc::pin_reload_command(sc::issuer_master(), div, e.areacode, card->last_challenge(),
                                                 "654321", true);
    auto [rc, text] = reload_step3(ksim::hex(command, ""));
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(hex_list(card->commands()).back(), ksim::hex(command, ""));
    // An accepted reload sets the PIN to 654321. A refused one leaves the sample card's 123456.
    EXPECT_EQ(card->pin(), c.pin);
    EXPECT_TRUE(reader_closed());
  }
}

TEST_F(Reload, Step3Failures) {
  struct Case {
    const char* what;
    int interface;  // ctrbhs
    long rc;
    std::string text;
  };
  const Case cases[] = {
      // The card is not powered: the reader reports the exchange failed.
      {"exchange failed, contact", 1, -1, "untouched"},
      {"exchange failed, contactless", 2, -1, "untouched"},
      {"no interface", 0, -2, "无卡"},
  };
  // Step 1 never runs here, so the card is not powered. ctrbhs is set directly to choose the
  // interface Step 3 uses.
  in_contact(sc::sample(3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ctrbhs = c.interface;
    // The header's length byte 0x14 is 20 data bytes, which is 40 hex digits of zeros.
    expect_outcome(reload_step3("8424000114" + std::string(40, '0')), c.rc, c.text);
  }
}

TEST_F(Reload, NoReader) {
  // After the reset no reader is present. Both steps give -11 with the connection message, and
  // nothing is left open.
  bus().reset();
  auto [rc1, text1] = reload_step1();
  EXPECT_EQ(rc1, -11);
  EXPECT_EQ(text1, "读卡器连接错误");
  auto [rc3, text3] = reload_step3("00A4000002EF05");
  EXPECT_EQ(rc3, -11);
  EXPECT_EQ(text3, "读卡器连接错误");
  EXPECT_TRUE(reader_closed());
}

}  // namespace
