// The standard read (iReadCardBas): records byte for byte, the card's and
// the PSAM's commands, every failure with its code and message, the reader
// closed on every path.
#include <array>
#include <cstring>
#include <functional>

#include "ssc_test.h"

namespace {

using namespace ssctest;

// Output buffer size for iReadCardBas; read() also bounds the returned text by it through strnlen.
constexpr std::size_t kOut = 512;

class StandardRead : public SscTest {
 protected:
  // iReadCardBas into a buffer holding a marker text, so an untouched buffer shows.
  std::pair<long, std::string> read(int type) {
    // Filled with the marker text first, so a failing call that never writes the buffer returns
    // "untouched", as the kUntouched cases expect.
    std::array<char, kOut> out{};
    std::strcpy(out.data(), "untouched");
    const long rc = iReadCardBas(type, out.data());
    // strnlen stops at the buffer's end even if no terminator was written.
    return {rc, std::string(out.data(), strnlen(out.data(), out.size()))};
  }
};

// Which cards lie where.
enum Where { kContact = 1, kField = 2 };

// Type 1 reads contact only, 2 contactless only, 3 contact first, 4 contactless first; the two
// slots hold different generations, so the record shows which card was read, e.g. type 4 with both
// present gives generation 3 from the field.
TEST_F(StandardRead, EachInterfaceOrder) {
  struct Case {
    const char* what;
    int type;
    int contact_gen;  // 0: no contact card
    int field_gen;    // 0: no contactless card
    Expected expected;
  };
  const Case cases[] = {
      {"contact, generation 3", 1, 3, 0, generation3()},
      {"contact, generation 2", 1, 2, 0, generation2()},
      {"contactless, generation 3", 2, 0, 3, generation3()},
      {"contactless, generation 2", 2, 0, 2, generation2()},
      {"contact first, both present", 3, 3, 2, generation3()},
      {"contact first, only contactless", 3, 0, 2, generation2()},
      {"contactless first, both present", 4, 2, 3, generation3()},
      {"contactless first, only contact", 4, 2, 0, generation2()},
  };
  // Both slots are emptied at the start of each case, since the previous case's cards would
  // otherwise still be present.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ksim::contact::remove(reader(), ksim::contact::kUser);
    ksim::rf_field(reader()).clear();
    if (c.contact_gen) in_contact(sc::sample(c.contact_gen));
    if (c.field_gen) in_field(sc::sample(c.field_gen));
    auto [rc, text] = read(c.type);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, c.expected.record());
    // Closed means the bus counts no live contexts and no live handles, on success as well as
    // failure.
    EXPECT_TRUE(reader_closed());
  }
}

TEST_F(StandardRead, Generation2NeverTouchesThePsam) {
  in_contact(sc::sample(2));
  auto [rc, text] = read(1);
  EXPECT_EQ(rc, 0);
  // Date, term, an empty PSAM number and the PSAM code in a row: the generation-2 record has no
  // PSAM number.
  EXPECT_NE(text.find("|20120315|FFFFFFFF||KV2026120100042|"), std::string::npos) << text;
  EXPECT_TRUE(psam->commands().empty());
  // The SAM slot is never even reset on this path.
  EXPECT_EQ(ksim::contact::slot(reader(), ksim::contact::kSam1)->resets, 0);
}

// A generation-3 read by contact, as the card and the PSAM see it.
TEST_F(StandardRead, Generation3ApduSequence) {
  auto card = in_contact(sc::sample(3));
  auto [rc, text] = read(1);
  ASSERT_EQ(rc, 0) << text;

  // The challenges the card issued, in order, and the cryptogram a PSAM of the
  // issuer's key gives for the last one (from the virtual reader's key helper).
  std::vector<std::string> seen = hex_list(card->commands());
  // The last eight bytes of the generation-3 reset info 86 0F 53 53 43 33 30 41 12 34 56 78 9A,
  // used as the diversification data.
  const Bytes div{0x33, 0x30, 0x41, 0x12, 0x34, 0x56, 0x78, 0x9A};
  const Bytes last = card->last_challenge();
  // The expected cryptogram for the last challenge under the issuer's key, with 0x0A, the
  // diversification bytes and area code 440300.
  const std::string auth = ksim::hex(sc::external_auth_data(sc::issuer_master(), 0x0A, div, "440300", last), "");
  // Guards the indexing of seen[10] in the expected list below.
  ASSERT_GE(seen.size(), 12u);
  const std::vector<std::string> card_expected = {
      "00A404000F7378312E73682EC9E7BBE1B1A3D5CF",
      "00C0000013",  // the DF's FCI (84 + name) behind 6113
      "00A4020002EF05",
      "00C000000D",
      "00B2010412",
      "00B2030006",
      "00B2050006",
      "00B2060006",
      "00B207000B",
      "0084000008",
      seen[10],  // INTERNAL AUTHENTICATE with challenge 1, checked below
      "0084000008",
      "0082000A10" + auth,
      "00A4020002EF06",
      "00C000000D",
      "00B2080014",
      "00B2020420",
      "00A4000002EF0D",
      "00C000000D",
      "00B2EA000D",
  };
  EXPECT_EQ(seen, card_expected);
  // Entry 10 is left open in the list; its header, 10 hex characters, and its tail from index 26
  // are checked here, since 10 + 16 challenge characters = 26.
  EXPECT_EQ(seen[10].substr(0, 10), "0088000010");
  EXPECT_EQ(seen[10].substr(26), "0102030405060708");

  // The PSAM: its application and files, the key application, form A with
  // challenge 1, the encryption, form B with challenge 2, the encryption.
  const std::string ch1 = seen[10].substr(10, 16);
  // Challenge 2 is the card's last one, the same value behind the EXTERNAL AUTHENTICATE cryptogram
  // above.
  const std::string ch2 = ksim::hex(last, "");
  const std::string division =
      "343430333030"
      "7378"
      "3434"
      "30303030"
      "7368";  // "440300sx440000sh"
  // The same encryption command follows both diversifications.
  const std::string encrypt =
      "80FA000010"
      "0102030405060708"
      "0000000000000000";
  // Form A (P1 67, P2 08) carries challenge 1 and form B (P2 0A) challenge 2, each followed by the
  // encryption and a GET RESPONSE of 16 bytes.
  const std::vector<std::string> psam_expected = {
      "00A404000F7378332E73682EC9E7BBE1B1A3D5CF",
      "00C0000013",
      "00A40000020016",
      "00C000000D",
      "00B0000006",
      "00A40000020015",
      "00C000000D",
      "00B000000F",
      "00A4040006D15600000590",
      "00C000000A",
      "BFDE670828"
      "3330411234"
      "56789A" +
          division + ch1 + "0000000000000000",
      encrypt,
      "00C0000010",
      "BFDE670A28"
      "3330411234"
      "56789A" +
          division + ch2 + "0000000000000000",
      encrypt,
      "00C0000010",
  };
  EXPECT_EQ(hex_list(psam->commands()), psam_expected);
  EXPECT_TRUE(card->authenticated());
}

TEST_F(StandardRead, EachFailure) {
  struct Case {
    const char* what;
    int type;
    int where;  // kContact, kField
    sc::CardData card;
    std::function<void(sc::PsamData&)> psam;  // nullptr: the sample PSAM; sets `no_psam` through a flag below
    bool psam_present;
    long rc;
    std::string text;
    std::string printed;
  };
  // Builds a PSAM change that clears one bool member, chosen by pointer to member, e.g. social_app
  // or keys_app.
  auto psam_without = [](bool sc::PsamData::*member) { return [member](sc::PsamData& p) { p.*member = false; }; };
  const std::string kUntouched = "untouched";
  const Case cases[] = {
      {"no card", 1, 0, card(3), nullptr, true, -2, "无卡", ""},
      {"EF05, contact", 1, kContact, card(3, mute(kSelectEf05)), nullptr, true, -1, "指令执行错误05", ""},
      {"EF05, contactless", 2, kField, card(3, refuse(kSelectEf05)), nullptr, true, -1, "指令执行错误05", ""},
      {"EF05, contactless after contact", 3, kField, card(3, refuse(kSelectEf05)), nullptr, true, -1, "?指令执行错误05",
       ""},
      {"EF05, contact after contactless", 4, kContact, card(3, mute(kSelectEf05)), nullptr, true, -1, "?指令执行错误05",
       ""},
      {"EF05, contactless first", 4, kField, card(3, refuse(kSelectEf05)), nullptr, true, -1, "指令执行错误05", ""},
      {"no PSAM", 1, kContact, card(3), nullptr, false, -2201, "无PSAM卡", ""},
      {"PSAM without its application", 2, kField, card(3), psam_without(&sc::PsamData::social_app), true, -2203,
       "PSAM卡不支持SM4算法或SSSE算法", ""},
      {"PSAM without its key application", 1, kContact, card(3), psam_without(&sc::PsamData::keys_app), true, -4,
       kUntouched, ""},
      {"EXTERNAL AUTHENTICATE unanswered", 1, kContact, card(3, mute(kExternalAuth)), nullptr, true, -1, kUntouched,
       ""},
      {"EXTERNAL AUTHENTICATE unanswered, contactless", 2, kField, card(3, mute(kExternalAuth)), nullptr, true, -1,
       kUntouched, ""},
      {"PSAM of another issuer", 1, kContact, card(3), [](sc::PsamData& p) { p.master = sc::another_master(); }, true,
       -1, "外部认证失败", ""},
      {"PSAM of another issuer, contactless", 2, kField, card(3),
       [](sc::PsamData& p) { p.master = sc::another_master(); }, true, -1, "外部认证失败", ""},
      {"EF06, contact", 1, kContact, card(2, mute(kSelectEf06)), nullptr, true, -1, "指令执行错误06", ""},
      {"EF06, contactless", 2, kField, card(2, refuse(kSelectEf06)), nullptr, true, -1, "指令执行错误06", ""},
      {"EF06, contactless after contact", 3, kField, card(2, refuse(kSelectEf06)), nullptr, true, -1, "?指令执行错误06",
       ""},
      {"EF06, contact after contactless", 4, kContact, card(2, mute(kSelectEf06)), nullptr, true, -1, "?指令执行错误06",
       ""},
      {"EF06, contactless first", 4, kField, card(2, refuse(kSelectEf06)), nullptr, true, -1, "?指令执行错误06", ""},
      {"name, contact", 1, kContact, card(3, mute(kReadName)), nullptr, true, -11, kUntouched, "EF06  00b2020420\n"},
      {"name, contactless", 2, kField, card(2, refuse(kReadName, 0x6A83)), nullptr, true, -11, kUntouched,
       "EF06  00b2020420\n"},
      {"no application at all", 2, kField, card(2, [](sc::CardData& d) { d.social_app = false; }), nullptr, true, -1,
       "卡复位失败", ""},
      {"no area code", 1, kContact,
       card(2,
            [](sc::CardData& d) {
              // Two faults in one case through the same helpers: the EF05 select answered with
              // 9000, and record 01 refused with 6A83; the expected result is the no-card code and
              // text.
              refuse(kSelectEf05, 0x9000)(d);
              refuse(kRecord01, 0x6A83)(d);
            }),
       nullptr, true, -2, "无卡", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // place empties both slots first; where = 0 places no card at all, which is the no-card case.
    place(c.where, c.card);
    place_psam(c.psam, c.psam_present);
    // Standard output is captured around the read, since only the name cases expect a printed
    // line.
    testing::internal::CaptureStdout();
    auto [rc, text] = read(c.type);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(printed, c.printed);
    EXPECT_TRUE(reader_closed());
  }
}

// Types outside 1 to 4 give -2 and no-card text without a single frame sent to the reader.
TEST_F(StandardRead, NoCardAccessForAnUnknownType) {
  in_contact(sc::sample(3));
  in_field(sc::sample(3));
  for (int type : {0, 5, -1}) {
    SCOPED_TRACE(type);
    // Cleared per type, so sent() covers only this read.
    bus().clear_logs();
    auto [rc, text] = read(type);
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(text, "无卡");
    EXPECT_TRUE(bus().sent().empty());
    EXPECT_TRUE(reader_closed());
  }
}

TEST_F(StandardRead, NoReader) {
  // Resetting the bus leaves no reader, so the read fails with -11 and the connection error text.
  bus().reset();
  auto [rc, text] = read(1);
  EXPECT_EQ(rc, -11);
  EXPECT_EQ(text, "读卡器连接错");
  EXPECT_TRUE(reader_closed());
}

// An older PSAM refuses form B; the terminal asks for a third challenge and
// sends form C, and the authentication succeeds all the same.
TEST_F(StandardRead, FormCAfterARefusedFormB) {
  sc::PsamData p;
  p.form_c_only = true;
  put_psam(p);
  auto c = in_contact(sc::sample(3));
  auto [rc, text] = read(1);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(text, generation3().record());
  int challenges = 0;
  // Counts commands whose INS byte is 84, the challenges: one each for forms A, B and C.
  for (const auto& cmd : c->commands()) challenges += cmd.size() >= 2 && cmd[1] == 0x84;
  EXPECT_EQ(challenges, 3);
  const std::string form_c =
      "BFDE470A20"
      "3330411234"
      "56789A"
      "343430333030"
      "7378" +
      ksim::hex(c->last_challenge(), "") + "0000000000000000";
  ASSERT_FALSE(psam->diversifications.empty());
  std::vector<std::string> bfde;
  for (const auto& cmd : hex_list(psam->diversifications))
    if (cmd.rfind("BFDE", 0) == 0) bfde.push_back(cmd.substr(0, 10));
  EXPECT_EQ(bfde, (std::vector<std::string>{"BFDE670828", "BFDE670A28", "BFDE470A20"}));
  // The form C command is expected second from last among the PSAM's diversifications.
  EXPECT_EQ(hex_list(psam->diversifications)[psam->diversifications.size() - 2], form_c);
}

TEST_F(StandardRead, AlternativeApplication) {
  // A card with the alternative application instead of the social one, read over RF.
  in_field(card(3, [](sc::CardData& d) {
    d.social_app = false;
    d.alternative_app = true;
  }));
  auto [rc, text] = read(2);
  EXPECT_EQ(rc, 0);
  // Thirteen fields: the name as its stored GB2312 bytes, the sex last.
  EXPECT_EQ(text, "|440305199001011234|A12345678||\xD5\xC5\xC8\xFD\xB7\xE1|||20190601|20290601||||男|");
  EXPECT_TRUE(reader_closed());
}

// A missing EF0D or a missing record EA still reads with return code 0 and an empty jsno field.
TEST_F(StandardRead, JsnoMissing) {
  struct Case {
    const char* what;
    int where;
    std::function<void(sc::CardData&)> change;
  };
  const Case cases[] = {
      {"no EF0D, contact", kContact, [](sc::CardData& d) { d.ef0d = false; }},
      {"no record EA, contact", kContact, [](sc::CardData& d) { d.record_ea = false; }},
      {"no EF0D, contactless", kField, [](sc::CardData& d) { d.ef0d = false; }},
      {"no record EA, contactless", kField, [](sc::CardData& d) { d.record_ea = false; }},
  };
  Expected e = generation2();
  e.jsno = "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ksim::contact::remove(reader(), ksim::contact::kUser);
    ksim::rf_field(reader()).clear();
    if (c.where == kContact) in_contact(card(2, c.change));
    if (c.where == kField) in_field(card(2, c.change));
    // where doubles as the read type: kContact = 1 reads contact only, kField = 2 contactless
    // only.
    auto [rc, text] = read(c.where);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, e.record());
  }
}

// The launcher's profile places one card behind both interfaces (its PIN
// tries counter is shared) and the PSAM in SAM slot 1.
TEST_F(StandardRead, ProfilePlacesOneDualInterfaceCard) {
  bus().reset();
  dev_ = &bus().add_reader(
      0x422F, 0x4771, ksim::Profile::parse("contact.user=ssc;picc=ssc;ssc.generation=2;ssc.name=王;ssc.ef0d=norecord"));
  std::array<char, kOut> out{};
  // The standard read opens and closes its own connection; the profile's one card answers over
  // contact.
  ASSERT_EQ(iReadCardBas(1, out.data()), 0) << out.data();
  EXPECT_EQ(std::string(out.data()),
            "350200|350203198512120027|B87654321|350200D1560000050000112233445566|王|860F535343323041876543210F|2.00|"
            "20120315|FFFFFFFF||KV2026120100042||");

  // A fresh handle after the standard read, for the PIN checks through both interfaces.
  const long h = open_reader();
  unsigned char atr[32] = {};
  ASSERT_GT(ICC_Reader_pre_PowerOn(h, 0x01, atr), 0);
  char wrong[] = "0020000003999999";
  char right[] = "0020000003123456";
  // The wrong PIN over contact leaves 2 tries; over RF it then leaves 1, so both interfaces count
  // against one counter, and the right PIN returns 0.
  EXPECT_EQ(ExcuteICCPIN(h, wrong), 2);  // 63C2
  unsigned char uid[10] = {}, ats[32] = {};
  // Request, anticollision, select and power-on come first; the RF PIN command needs an activated
  // card.
  ASSERT_EQ(PICC_Reader_Request(h), 0);
  ASSERT_EQ(PICC_Reader_anticoll(h, uid), 0);
  ASSERT_EQ(PICC_Reader_Select(h), 0);
  ASSERT_GT(PICC_Reader_PowerOnTypeA(h, ats), 0);
  EXPECT_EQ(PICCExcutePIN(h, wrong), 1);  // 63C1: the same counter
  EXPECT_EQ(PICCExcutePIN(h, right), 0);
  ICC_Reader_Close(h);
  // SAM slot 1 holds a Psam, as placed by the profile.
  EXPECT_NE(std::dynamic_pointer_cast<sc::Psam>(ksim::contact::slot(reader(), ksim::contact::kSam1)->card), nullptr);
}

}  // namespace
