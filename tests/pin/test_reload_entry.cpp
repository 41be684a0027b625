// The PIN reload with the host security module end to end, and its Step 2:
// the cardholder's two entries on the PIN pad, the terminal's
// authentication with the HSM's bytes, the request text with the new PIN,
// every code and message.
#include "pad_test.h"

namespace {

using namespace pintest;

class ReloadEntry : public PadTest {
 protected:
  // Step 1 and the HSM's answer to it.
  std::string authenticated_start(const CardIdentity& id, const TestHsm& with) {
    auto [rc, text] = reload_step1();
    EXPECT_EQ(rc, 0) << text;
    return with.answer_reload_auth(text, id).value_or("");
  }
};

TEST_F(ReloadEntry, EndToEndWithTheHsm) {
  struct Case {
    const char* what;
    int where;
    int generation;
    std::string head;    // the Step 2 text up to the challenge
    std::string header;  // the PIN-reload header in it
  };
  const Case cases[] = {
      {"generation 3, contact", kContact, 3, "03|0173|", "|8424000114|"},
      {"generation 2, contact", kContact, 2, "01|0173|", "|842400010C|"},
      {"generation 3, contactless", kField, 3, "03|0173|", "|8424000114|"},
      {"generation 2, contactless", kField, 2, "01|0173|", "|842400010C|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto card = place(c.where, sc::sample(c.generation));
    const CardIdentity id = identity(c.generation == 3 ? generation3() : generation2());
    const std::string auth = authenticated_start(id, hsm);
    ASSERT_EQ(auth.size(), 32u);

    cardholder({pp::typed("908172"), pp::typed("908172")});
    bus().clear_logs();
    auto [rc2, text2] = reload_step2(auth);
    ASSERT_EQ(rc2, 0) << text2;
    EXPECT_EQ(text2, c.head + ksim::hex(card->last_challenge(), "") + c.header + "908172|");
    EXPECT_EQ(command_starting(*card, "0082"), "0082000610" + auth);
    // Opened to see the reader is there, closed for the pad, opened again.
    EXPECT_EQ(opens_and_closes(), (std::vector<std::string>{"open 422f:4771", "close", "open 072f:90d5", "close",
                                                            "open 072f:90d5", "close", "open 422f:4771", "close"}));
    std::vector<std::uint8_t> prompts;
    for (const auto& p : pad().prompts) prompts.push_back(p.type);
    EXPECT_EQ(prompts, (std::vector<std::uint8_t>{12, 11}));
    EXPECT_EQ(pad().collections.back().time, 30);
    pad().prompts.clear();

    const auto command = hsm.answer_reload(text2, id);
    ASSERT_TRUE(command);
    auto [rc3, text3] = reload_step3(*command);
    EXPECT_EQ(rc3, 0);
    EXPECT_EQ(text3, "untouched");
    EXPECT_EQ(card->pin(), "908172");
    EXPECT_TRUE(reader_closed());
  }
}

TEST_F(ReloadEntry, AWrongAnswerFailsCleanly) {
  struct Case {
    const char* what;
    bool wrong_auth;     // the HSM answers Step 1 with another issuer's key
    bool wrong_command;  // ... or Step 2
    int step;            // the step that fails
    std::string text;
  };
  const Case cases[] = {
      {"authentication data of another issuer", true, false, 2, "外部认证失败"},
      {"reload command of another issuer", false, true, 3, "重置失败"},
  };
  const TestHsm other(sc::another_master());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto card = place(kContact, sc::sample(3));
    const CardIdentity id = identity(generation3());
    const std::string auth = authenticated_start(id, c.wrong_auth ? other : hsm);
    cardholder({pp::typed("908172"), pp::typed("908172")});
    auto [rc2, text2] = reload_step2(auth);
    if (c.step == 2) {
      EXPECT_EQ(rc2, -1);
      EXPECT_EQ(text2, c.text);
    } else {
      ASSERT_EQ(rc2, 0);
      auto [rc3, text3] = reload_step3((c.wrong_command ? other : hsm).answer_reload(text2, id).value());
      EXPECT_EQ(rc3, -1);
      EXPECT_EQ(text3, c.text);
    }
    EXPECT_EQ(card->pin(), "123456");
    EXPECT_TRUE(reader_closed());
  }
}

TEST_F(ReloadEntry, Step2Outcomes) {
  struct Case {
    const char* what;
    sc::CardData card;
    std::vector<pp::Entry> entries;
    long rc;
    std::string text;
    std::size_t asked;   // entries asked for
    bool card_commands;  // Step 2 sent APDUs to the card
  };
  const Case cases[] = {
      {"first entry cancelled", card(3), {pp::cancelled(1'000'000)}, -31, "用户取消密码输入", 1, false},
      {"first entry too short", card(3), {pp::typed("12345")}, -31, "用户取消密码输入", 1, false},
      {"first entry timed out", card(3), {pp::never()}, -32, "密码输入操作超时", 1, false},
      {"second entry cancelled", card(3), {pp::typed("908172"), pp::cancelled(500'000)}, -31, "用户取消密码输入", 2,
       false},
      {"second entry timed out", card(3), {pp::typed("908172"), pp::never()}, -32, "密码输入操作超时", 2, false},
      {"entries differ", card(3), {pp::typed("908172"), pp::typed("908173")}, -34, "两次输入密码不一致", 2, false},
      {"authentication unanswered", card(3, mute(kExternalAuth)), {pp::typed("908172"), pp::typed("908172")}, -1,
       "untouched", 2, true},
      // Step 1's challenge is answered; the one Step 2 asks for is not.
      {"challenge unanswered", card(3, mute(kGetChallenge, 1)), {pp::typed("908172"), pp::typed("908172")}, -1,
       "指令执行错误05", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    place(kContact, c.card);
    const std::string auth = authenticated_start(identity(generation3()), hsm);
    const auto& apdus = ksim::contact::slot(reader(), ksim::contact::kUser)->apdus;
    const std::size_t before = apdus.size();
    pad().cardholder.assign(c.entries.begin(), c.entries.end());
    pad().collections.clear();
    auto [rc, text] = reload_step2(auth);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(pad().collections.size(), c.asked);
    EXPECT_EQ(apdus.size() > before, c.card_commands);
    EXPECT_TRUE(reader_closed());
  }
}

TEST_F(ReloadEntry, Step2WithoutReaderKeyOrPad) {
  in_contact(sc::sample(3));
  // An empty key: nothing is opened.
  bus().clear_logs();
  auto [rc, text] = reload_step2("");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(text, "pKey参数为空");
  EXPECT_TRUE(bus().calls.empty());
  // No PIN pad.
  kbd_->faults.open_fails = true;
  auto [rc_pad, text_pad] = reload_step2(std::string(32, '0'));
  EXPECT_EQ(rc_pad, -11);
  EXPECT_EQ(text_pad, "键盘连接错误");
  kbd_->faults.open_fails = false;
  // A pad whose report cannot be read: no PIN, so no reload with an empty
  // one.
  cardholder({pp::never()});
  kbd_->faults.get_results = {ksim::kPass, ksim::kPass, -1};
  auto [rc_read, text_read] = reload_step2(std::string(32, '0'));
  EXPECT_EQ(rc_read, -51);
  EXPECT_EQ(text_read, "");
  EXPECT_TRUE(reader_closed());
  // No reader.
  bus().reset();
  auto [rc_none, text_none] = reload_step2(std::string(32, '0'));
  EXPECT_EQ(rc_none, -11);
  EXPECT_EQ(text_none, "读卡器连接错误");
}

}  // namespace
