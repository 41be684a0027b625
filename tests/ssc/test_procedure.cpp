// The field-wise read (readTSi), the JSON read (readTSiWeb) and GetMsg on a
// reader the test opened: items, JSON and fields byte for byte, failures
// with their codes and messages, the reader left open.
#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include "ssc_test.h"

namespace {

using namespace ssctest;

// The eleven outputs of readTSi and its message buffer.
struct Fields {
  std::array<std::array<char, 128>, 12> buf{};
  Fields() {
    for (auto& b : buf) std::strcpy(b.data(), "-");
  }
  std::string operator[](int i) const { return buf[static_cast<std::size_t>(i)].data(); }
  std::string message() const { return (*this)[0]; }
  // areacode|ssn|cardno|icno|name|resetinfo|ver|date|term|psamno|jsno
  std::string joined() const {
    std::string s;
    for (int i = 1; i < 12; ++i) s += (*this)[i] + "|";
    return s;
  }
};

class FieldRead : public SscTest {
 protected:
  int read_tsi(long h, Fields& f) {
    auto p = [&](int i) { return f.buf[static_cast<std::size_t>(i)].data(); };
    return readTSi(h, p(0), p(1), p(2), p(3), p(4), p(5), p(6), p(7), p(8), p(9), p(10), p(11));
  }
  std::pair<int, Fields> read_tsi() {
    const long h = open_reader();
    Fields f;
    const int rc = read_tsi(h, f);
    EXPECT_EQ(bus().live_handles, 1) << "the caller's reader stays open";
    ICC_Reader_Close(h);
    return {rc, f};
  }
  std::pair<int, std::string> read_web() {
    const long h = open_reader();
    std::array<char, 1024> out{};
    std::strcpy(out.data(), "untouched");
    const int rc = readTSiWeb(h, out.data());
    EXPECT_EQ(bus().live_handles, 1) << "the caller's reader stays open";
    ICC_Reader_Close(h);
    return {rc, out.data()};
  }
};

std::string fields_of(const Expected& e, const std::string& resetinfo) {
  return e.areacode + "|" + e.ssn + "|" + e.cardno + "|" + e.icno + "|" + e.name + "|" + resetinfo + "|" + e.ver + "|" +
         e.date + "|" + e.term + "|" + e.psamno + "|" + e.jsno + "|";
}

TEST_F(FieldRead, ContactAndContactless) {
  // By contact the whole ATR (3B 6D 00 00 and the 13 reset bytes) is the
  // reset information; contactless the 13 bytes of the activation answer.
  const std::string atr3 = "3B6D0000860F535343333041123456789A";
  const std::string atr2 = "3B6D0000860F535343323041876543210F";
  struct Case {
    const char* what;
    int where;
    int generation;
    std::string expected;
  };
  const Case cases[] = {
      {"contact, generation 3", 1, 3, fields_of(generation3(), atr3)},
      {"contact, generation 2", 1, 2, fields_of(generation2(), atr2)},
      {"contactless, generation 3", 2, 3, fields_of(generation3(), generation3().resetinfo)},
      {"contactless, generation 2", 2, 2, fields_of(generation2(), generation2().resetinfo)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ksim::contact::remove(reader(), ksim::contact::kUser);
    ksim::rf_field(reader()).clear();
    if (c.where == 1) in_contact(sc::sample(c.generation));
    if (c.where == 2) in_field(sc::sample(c.generation));
    auto [rc, f] = read_tsi();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(f.joined(), c.expected);
    EXPECT_EQ(f.message(), "-") << "untouched on success";
  }
}

// The contact authentication sends its first encryption with Le.
TEST_F(FieldRead, ContactEncryptionCarriesLe) {
  in_contact(sc::sample(3));
  auto [rc, f] = read_tsi();
  ASSERT_EQ(rc, 0);
  const auto sent = hex_list(psam->diversifications);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1],
            "80FA000010"
            "0102030405060708"
            "0000000000000000"
            "10");
  EXPECT_EQ(sent[3],
            "80FA000010"
            "0102030405060708"
            "0000000000000000");
}

TEST_F(FieldRead, AlternativeApplication) {
  in_field(card(3, [](sc::CardData& d) {
    d.social_app = false;
    d.alternative_app = true;
  }));
  auto [rc, f] = read_tsi();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(f.joined(),
            "|440305199001011234|A12345678||\xD5\xC5\xC8\xFD\xB7\xE1|860F535343333041123456789A||20190601|"
            "20290601|||");
}

TEST_F(FieldRead, EachFailure) {
  struct Case {
    const char* what;
    int where;
    sc::CardData card;
    std::function<void(sc::PsamData&)> psam;
    bool psam_present;
    int rc;
    std::string message;
    std::string printed;
  };
  auto psam_without = [](bool sc::PsamData::*member) { return [member](sc::PsamData& p) { p.*member = false; }; };
  auto no_diversification = [](sc::PsamData& p) { p.faults.push_back({kDiversify, 0x6A86}); };
  const std::string kSame = "-";
  const Case cases[] = {
      {"no card", 0, card(3), nullptr, true, -2, "无卡", ""},
      {"short ATR", 1, card(3, [](sc::CardData& d) { d.reset_info.resize(8); }), nullptr, true, -11, "fail", ""},
      {"EF05, contact", 1, card(3, mute(kSelectEf05)), nullptr, true, -1, "指令执行错误05", ""},
      {"EF05, contactless", 2, card(3, refuse(kSelectEf05)), nullptr, true, -1, "?指令执行错误05", ""},
      {"no PSAM, contact", 1, card(3), nullptr, false, -1, "PSAM卡复位失败", ""},
      {"no PSAM, contactless", 2, card(3), nullptr, false, -2201, "无PSAM卡", ""},
      {"PSAM application, contact", 1, card(3), psam_without(&sc::PsamData::social_app), true, -2,
       "PSAM卡不支持SM4算法或SSSE算法", ""},
      {"PSAM application, contactless", 2, card(3), psam_without(&sc::PsamData::social_app), true, -2203,
       "PSAM卡不支持SM4算法或SSSE算法", ""},
      {"PSAM key application", 1, card(3), psam_without(&sc::PsamData::keys_app), true, -4, kSame, ""},
      {"both forms refused, contact", 1, card(3), no_diversification, true, -1, "BFDE-47-ERR", "BFDE-47-ERR\n"},
      // Contactless the refusal of form C is not judged: the card refuses
      // the cryptogram of a PSAM that computed nothing.
      {"both forms refused, contactless", 2, card(3), no_diversification, true, -1, "外部认证失败", ""},
      {"no challenge, contact", 1, card(3, mute(kGetChallenge)), nullptr, true, -1, "外部认证失败", "0084-ERR\n"},
      {"EXTERNAL AUTHENTICATE unanswered, contact", 1, card(3, mute(kExternalAuth)), nullptr, true, KORVAN_E_STATUS,
       kSame, ""},
      {"EXTERNAL AUTHENTICATE unanswered, contactless", 2, card(3, mute(kExternalAuth)), nullptr, true, -1, kSame, ""},
      {"PSAM of another issuer", 1, card(3), [](sc::PsamData& p) { p.master = sc::another_master(); }, true, -1,
       "外部认证失败", ""},
      {"EF06, contact", 1, card(2, mute(kSelectEf06)), nullptr, true, -1, "指令执行错误06", ""},
      {"EF06, contactless", 2, card(2, refuse(kSelectEf06)), nullptr, true, -1, "?指令执行错误06", ""},
      {"name, contact", 1, card(2, mute(kReadName)), nullptr, true, -11, kSame, "EF06  00b2020420\n"},
      {"name, contactless", 2, card(2, refuse(kReadName, 0x6A83)), nullptr, true, -11, kSame, "EF06  00b2020420\n"},
      {"no application", 2, card(2, [](sc::CardData& d) { d.social_app = false; }), nullptr, true, -1, "卡复位失败",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    place(c.where, c.card);
    place_psam(c.psam, c.psam_present);
    testing::internal::CaptureStdout();
    auto [rc, f] = read_tsi();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(f.message(), c.message);
    EXPECT_EQ(f.joined(), "-|-|-|-|-|-|-|-|-|-|-|") << "outputs untouched";
    EXPECT_EQ(printed, c.printed);
  }
}

TEST_F(FieldRead, Handles) {
  in_contact(sc::sample(3));
  Fields f;
  EXPECT_EQ(read_tsi(-5, f), -1);
  EXPECT_EQ(f.message(), "打开端口失败");
  Fields z;
  EXPECT_EQ(read_tsi(0, z), -2);  // no layer accepts the handle: no card on either interface
  EXPECT_EQ(z.message(), "无卡");
  EXPECT_TRUE(bus().sent().empty());
}

// ---------------------------------------------------------------- JSON

std::string json(const Expected& e) {
  return R"({"bizcode":"3001","recode":"0","reinfo":"成功","body":{"iccardinfo":{"areacode":")" + e.areacode +
         R"(","jsno":")" + e.jsno + R"(","ssn":")" + e.ssn + R"(","cardno":")" + e.cardno + R"(","icno":")" + e.icno +
         R"(","name":")" + e.name + R"(","resetinfo":")" + e.resetinfo + R"(","ver":")" + e.ver + R"(","date":")" +
         e.date + R"(","term":")" + e.term + R"(","psamno":")" + e.psamno + R"(","psamcode":")" + e.psamcode +
         R"("}}})";
}

TEST_F(FieldRead, JsonByEitherInterface) {
  for (int where : {1, 2}) {
    SCOPED_TRACE(where);
    ksim::contact::remove(reader(), ksim::contact::kUser);
    ksim::rf_field(reader()).clear();
    if (where == 1) in_contact(sc::sample(3));
    if (where == 2) in_field(sc::sample(3));
    auto [rc, text] = read_web();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, json(generation3()));
  }
}

// Names of odd and even lengths, up to the whole 30-byte record: the
// members after the name keep their own values.
TEST_F(FieldRead, JsonNamesOfEveryLength) {
  struct Case {
    Bytes gb2312;
    std::string utf8;
  };
  const Case cases[] = {
      {{0xCD, 0xF5}, "王"},
      {{0xC0, 0xEE, 0xD3, 0xE0}, "李余"},
      {{0xD5, 0xC5, 0xC8, 0xFD, 0xB7, 0xE1}, "张三丰"},
      {{0xD5, 0xD4, 0xC7, 0xAE, 0xCB, 0xEF, 0xC0, 0xEE, 0xD6, 0xDC, 0xCE, 0xE2, 0xD6, 0xA3, 0xCD,
        0xF5, 0xB7, 0xEB, 0xB3, 0xC2, 0xF1, 0xD2, 0xCE, 0xC0, 0xBD, 0xAF, 0xC9, 0xF2, 0xBA, 0xAB},
       "赵钱孙李周吴郑王冯陈褚卫蒋沈韩"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    ksim::contact::remove(reader(), ksim::contact::kUser);
    in_contact(card(3, [&](sc::CardData& d) { d.name = c.gb2312; }));
    Expected e = generation3();
    e.name = c.utf8;
    auto [rc, text] = read_web();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, json(e));
  }
}

// A card that answers the name record with 40 GB2312 bytes (20 characters,
// no padding; the contact card gives the longer record after 6C2A): the name
// stops after 16 characters, 48 bytes, in the fields and in the JSON.
TEST_F(FieldRead, NameRecordLongerThanACardHolds) {
  Bytes b0a1;
  for (int i = 0; i < 20; ++i) b0a1.insert(b0a1.end(), {0xB0, 0xA1});
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "\xE5\x95\x8A";  // U+554A
  in_contact(card(2, [&](sc::CardData& d) { d.name = b0a1; }));

  auto [rc, f] = read_tsi();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(f[5], sixteen);

  Expected e = generation2();
  e.name = sixteen;
  auto [web_rc, text] = read_web();
  EXPECT_EQ(web_rc, 0);
  EXPECT_EQ(text, json(e));
}

TEST_F(FieldRead, JsonFailureAndHostileSerial) {
  auto [rc, text] = read_web();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(text, "untouched");

  // A quotation mark or backslash from the reader cannot end a value early.
  in_contact(sc::sample(2));
  reader().serial = R"(K"V\1)";
  Expected e = generation2();
  e.psamcode = R"(K\"V\\1)";
  std::tie(rc, text) = read_web();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(text, json(e));
}

// ---------------------------------------------------------------- GetMsg

TEST(GetMsg, Fields) {
  struct Case {
    std::string record;
    int ofset;
    std::string expected;
  };
  const Case cases[] = {
      {"a|b|c|", 1, "a"},
      {"a|b|c|", 2, "b"},
      {"a|b|c|", 3, "c"},
      {"a|b|c|", 4, ""},
      {"a|b|c|", 0, ""},
      {"a|b|c|", -1, ""},
      {"||x|", 3, "x"},
      {"||x|", 2, ""},
      {"a|b|c", 3, ""},  // no separator after the last field
      // UTF-8 names of one, two, three and fifteen characters: every byte of
      // a character is above 0x80 and no "|" is part of one.
      {"440300|王|860F|", 3, "860F"},
      {"440300|李余|860F|", 2, "李余"},
      {"440300|张三丰|860F|", 3, "860F"},
      {"440300|赵钱孙李周吴郑王冯陈褚卫蒋沈韩|860F|", 2, "赵钱孙李周吴郑王冯陈褚卫蒋沈韩"},
      {"440300|赵钱孙李周吴郑王冯陈褚卫蒋沈韩|860F|", 3, "860F"},
      // GB2312 bytes (the alternative application's name) separate the same way.
      {"|\xCD\xF5|x|", 2, "\xCD\xF5"},
      {"|\xCD\xF5|x|", 3, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record + " @" + std::to_string(c.ofset));
    // The record in a buffer of exactly its size: nothing past the terminator is read.
    auto in = std::make_unique<char[]>(c.record.size() + 1);
    std::memcpy(in.get(), c.record.c_str(), c.record.size() + 1);
    std::array<char, 64> out{};
    EXPECT_EQ(GetMsg(in.get(), c.ofset, out.data()), 0);
    EXPECT_EQ(std::string(out.data()), c.expected);
  }
}

TEST(GetMsg, NoTerminatorAddedAndAtMost1024Bytes) {
  char in[] = "ab|cd|";
  char out[8];
  std::memset(out, '#', sizeof out);
  GetMsg(in, 2, out);
  EXPECT_EQ(std::string(out, sizeof out), "cd######");

  // A text without terminator is read for 1024 bytes: the separator at byte
  // 1023 still ends a field, one at byte 1024 is never seen.
  std::vector<char> big(1025, 'x');
  big[1023] = '|';
  big[1024] = '|';
  std::vector<char> field(1100, 0);
  GetMsg(big.data(), 1, field.data());
  EXPECT_EQ(std::strlen(field.data()), 1023u);
  std::vector<char> none(8, 0);
  GetMsg(big.data(), 2, none.data());
  EXPECT_EQ(std::string(none.data()), "");
}

}  // namespace
