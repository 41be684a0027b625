// Verifying and changing the social security card's PIN: the card search per
// iType, the reader closed while the cardholder types on the PIN pad of the
// keyboard-mode reader, the PIN command as the card receives it, every code
// and message; and nothing of a PIN in what the library prints.
#include <functional>

#include "pad_test.h"

namespace {

using namespace pintest;

class PinService : public PadTest {
 protected:
  static std::pair<long, std::string> verify(int type) {
    return call([type](char* out) { return iVerifyPIN(type, out); });
  }
  static std::pair<long, std::string> change(int type) {
    return call([type](char* out) { return iChangePIN(type, out); });
  }
  // The PIN commands (VERIFY 00 20, CHANGE PIN 80 5E) a card received.
  static std::vector<std::string> pin_commands(const sc::SocialSecurityCard& card) {
    std::vector<std::string> out;
    for (const auto& c : hex_list(card.commands()))
      if (c.rfind("0020", 0) == 0 || c.rfind("805E", 0) == 0) out.push_back(c);
    return out;
  }
};

// The card each iType finds, and the commands it gets: the application,
// EF05 by identifier, record 01 by identifier, then VERIFY with the six
// digits as three BCD bytes (the 16-character command text).
TEST_F(PinService, VerifyFindsTheCardByType) {
  struct Case {
    const char* what;
    int type;
    bool contact_card, field_card;
    int verified;  // kContact or kField: the card that gets VERIFY
  };
  const Case cases[] = {
      {"contact", 1, true, false, kContact},
      {"contactless", 2, false, true, kField},
      {"contact first, both", 3, true, true, kContact},
      {"contact first, contactless only", 3, false, true, kField},
      {"contactless first, both", 4, true, true, kField},
      {"contactless first, contact only", 4, true, false, kContact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ksim::contact::remove(reader(), ksim::contact::kUser);
    ksim::rf_field(reader()).clear();
    auto contact_card = c.contact_card ? in_contact(sc::sample(3)) : nullptr;
    auto field_card = c.field_card ? in_field(sc::sample(2)) : nullptr;
    cardholder({pp::typed("123456")});
    bus().clear_logs();
    auto [rc, text] = verify(c.type);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, "校验成功");
    const auto& card = c.verified == kContact ? *contact_card : *field_card;
    const auto& other = c.verified == kContact ? field_card : contact_card;
    const std::vector<std::string> seen = hex_list(card.commands());
    std::vector<std::string> commands;
    for (const auto& s : seen)
      if (s.rfind("00C0", 0) != 0) commands.push_back(s);
    EXPECT_EQ(commands, (std::vector<std::string>{"00A404000F7378312E73682EC9E7BBE1B1A3D5CF", "00A4000002EF05",
                                                  "00B2010012", "0020000003123456"}));
    if (other) {
      EXPECT_TRUE(pin_commands(*other).empty());
    }
    // Open, find and select; closed for the PIN pad; open again for VERIFY.
    EXPECT_EQ(opens_and_closes(), (std::vector<std::string>{"open 422f:4771", "close", "open 072f:90d5", "close",
                                                            "open 422f:4771", "close"}));
    ASSERT_EQ(pad().prompts.size(), 1u);
    EXPECT_EQ(pad().prompts[0].type, 4);
    ASSERT_EQ(pad().collections.size(), 1u);
    EXPECT_EQ(pad().collections[0].time, 48);
    pad().prompts.clear();
    pad().collections.clear();
    EXPECT_TRUE(reader_closed());
  }
}

TEST_F(PinService, VerifyOutcomes) {
  struct Case {
    const char* what;
    int where;
    sc::CardData card;
    std::vector<pp::Entry> entries;
    bool keyboard;  // the keyboard-mode reader is attached
    long rc;
    std::string text;
  };
  auto tries = [](int n) { return [n](sc::CardData& d) { d.pin_tries = n; }; };
  const Case cases[] = {
      {"right PIN", kContact, card(3), {pp::typed("123456")}, true, 0, "校验成功"},
      {"wrong PIN, three tries", kContact, card(3), {pp::typed("999999")}, true, -51, "PIN校验失败，剩余次数为：2"},
      {"wrong PIN, contactless", kField, card(2), {pp::typed("999999")}, true, -51, "PIN校验失败，剩余次数为：2"},
      {"wrong PIN, last try", kContact, card(3, tries(1)), {pp::typed("999999")}, true, -51,
       "PIN校验失败，剩余次数为：99"},
      {"PIN blocked", kContact, card(3, tries(0)), {pp::typed("123456")}, true, -51, "PIN校验失败，剩余次数为：105"},
      {"VERIFY unanswered", kContact, card(3, mute({0x00, 0x20})), {pp::typed("123456")}, true, -51,
       "PIN校验失败，剩余次数为：1000"},
      {"no card", kNowhere, card(3), {}, true, -2, "无卡"},
      {"EF05 unanswered", kContact, card(3, mute({0x00, 0xA4, 0x00, 0x00, 0x02, 0xEF, 0x05})), {}, true, -1,
       "指令执行错误05"},
      {"no PIN pad", kContact, card(3), {}, false, -11, "打开键盘失败！"},
      {"cancelled", kContact, card(3), {pp::cancelled(3'000'000, "12")}, true, -3, ""},
      {"timed out", kContact, card(3), {pp::never()}, true, -2, ""},
      {"five keys", kContact, card(3), {pp::typed("12345")}, true, -33, "输入密码长度错"},
      // The pad's report cannot be read while the cardholder types.
      {"pad failing", kContact, card(3), {pp::never()}, true, -51, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto placed = place(c.where, c.card);
    pad().cardholder.assign(c.entries.begin(), c.entries.end());
    kbd_->faults.open_fails = !c.keyboard;
    if (c.rc == -51 && c.text.empty()) kbd_->faults.get_results = {ksim::kPass, ksim::kPass, -1};
    auto [rc, text] = verify(c.where == kField ? 2 : 1);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(text, c.text);
    // No PIN command unless the cardholder gave six keys.
    if (placed && c.rc != 0 && c.rc != -51) {
      EXPECT_TRUE(pin_commands(*placed).empty());
    }
    EXPECT_TRUE(reader_closed());
  }
  kbd_->faults.open_fails = false;
}

TEST_F(PinService, NoReaderAndUnknownTypes) {
  in_contact(sc::sample(3));
  for (int type : {0, 5, -1}) {
    SCOPED_TRACE(type);
    bus().clear_logs();
    auto [rc, text] = verify(type);
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(text, "无卡");
    EXPECT_TRUE(bus().sent().empty()) << "no command for an unknown type";
    EXPECT_TRUE(pad().collections.empty());
    EXPECT_TRUE(reader_closed());
  }
  bus().reset();
  for (auto op : {&PinService::verify, &PinService::change}) {
    auto [rc, text] = op(1);
    EXPECT_EQ(rc, -11);
    EXPECT_EQ(text, "读卡器连接错");
  }
}

// Contact card status "no card" with type 1 (and 4 after the contactless
// activation failed): the card is not powered.
TEST_F(PinService, ContactSearchAsksTheSlot) {
  for (int type : {1, 4}) {
    SCOPED_TRACE(type);
    bus().clear_logs();
    auto [rc, text] = verify(type);
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(text, "无卡");
    // Status of the user slot (02 08 00 01 00 77 0C 7A) and no power-on.
    bool status = false, power = false;
    for (const auto& r : sent_hex()) {
      status |= r.rfind("02 08 00 01 00 77 0C 7A", 0) == 0;
      power |= r.rfind("02 08 00 03 00 74", 0) == 0;
    }
    EXPECT_TRUE(status);
    EXPECT_FALSE(power);
  }
}

TEST_F(PinService, Change) {
  struct Case {
    const char* what;
    int where;
    std::vector<pp::Entry> entries;
    long rc;
    std::string text;
    std::string command;  // the CHANGE PIN the card got ("" none)
    std::string pin;      // the card's PIN afterwards
    std::size_t asked;    // entries asked for
  };
  const Case cases[] = {
      {"changed, contact", kContact, {pp::typed("123456"), pp::typed("246801"), pp::typed("246801")}, 0, "修改成功",
       "805E010007123456FF246801", "246801", 3},
      {"changed, contactless", kField, {pp::typed("123456"), pp::typed("246801"), pp::typed("246801")}, 0,
       "修改成功", "805E010007123456FF246801", "246801", 3},
      {"wrong current PIN", kContact, {pp::typed("654321"), pp::typed("246801"), pp::typed("246801")}, -51,
       "PIN校验失败，剩余次数为：2", "805E010007654321FF246801", "123456", 3},
      {"new PINs differ", kContact, {pp::typed("123456"), pp::typed("246801"), pp::typed("246802")}, -34,
       "两次输入密码不一致", "", "123456", 3},
      {"cancelled at the new PIN", kContact, {pp::typed("123456"), pp::cancelled(1'000'000)}, -3, "", "", "123456", 2},
      {"current PIN too short", kContact, {pp::typed("12345")}, -33, "输入密码长度错", "", "123456", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto card = place(c.where, sc::sample(3));
    pad().cardholder.assign(c.entries.begin(), c.entries.end());
    pad().prompts.clear();
    auto [rc, text] = change(c.where);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(text, c.text);
    const std::vector<std::string> commands = pin_commands(*card);
    EXPECT_EQ(commands, c.command.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.command});
    EXPECT_EQ(card->pin(), c.pin);
    // Prompts: the current PIN (13), the new PIN (12), the new PIN again (11).
    const std::vector<std::uint8_t> all = {13, 12, 11};
    std::vector<std::uint8_t> prompts;
    for (const auto& p : pad().prompts) prompts.push_back(p.type);
    EXPECT_EQ(prompts, std::vector<std::uint8_t>(all.begin(), all.begin() + static_cast<long>(c.asked)));
    EXPECT_TRUE(reader_closed());
  }
}

// The PINs travel to the card and, for a reload, to the HSM in the request
// text; nothing the library prints or logs on standard output or standard
// error carries them, whatever the outcome.
TEST_F(PinService, NoPinInWhatTheLibraryPrints) {
  const std::string secrets[] = {"731946", "582039", std::string("\x07\x03\x01\x09\x04\x06", 6),
                                 std::string("\x05\x08\x02\x00\x03\x09", 6)};
  auto check = [&](const char* what, const std::function<void()>& run) {
    SCOPED_TRACE(what);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run();
    const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    for (const std::string& s : secrets) EXPECT_EQ(printed.find(s), std::string::npos) << printed;
  };
  auto data = card(3, [](sc::CardData& d) { d.pin = "731946"; });
  check("verify, accepted", [&] {
    place(kContact, data);
    cardholder({pp::typed("731946")});
    EXPECT_EQ(verify(1).first, 0);
  });
  check("verify, refused", [&] {
    place(kField, card(3));
    cardholder({pp::typed("582039")});
    EXPECT_EQ(verify(2).first, -51);
  });
  check("change, accepted", [&] {
    place(kContact, data);
    cardholder({pp::typed("731946"), pp::typed("582039"), pp::typed("582039")});
    EXPECT_EQ(change(1).first, 0);
  });
  check("change, new PINs differ", [&] {
    place(kField, data);
    cardholder({pp::typed("731946"), pp::typed("582039"), pp::typed("731946")});
    EXPECT_EQ(change(2).first, -34);
  });
  check("entry on the pad alone", [&] {
    cardholder({pp::typed("731946")});
    char cpass[32] = {};
    unsigned char len = 0;
    EXPECT_EQ(iReaderGetPass(10, nullptr, 1, &len, cpass), 0);
  });
  check("reload", [&] {
    auto placed = place(kContact, data);
    ASSERT_EQ(reload_step1().first, 0);
    std::string auth = hsm.answer_reload_auth("03|0090|" + ksim::hex(placed->last_challenge(), "") +
                                                  "|0102030405060708|",
                                              identity(generation3()))
                           .value();
    cardholder({pp::typed("582039"), pp::typed("582039")});
    EXPECT_EQ(reload_step2(auth).first, 0);
  });
}

}  // namespace
