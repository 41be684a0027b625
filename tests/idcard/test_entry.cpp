// Identity-card entry points: JSON, separate fields, records, the indexed
// interface, failures and the reader's lifetime.
#include <cstring>

#include "idcard_test.h"

namespace {

using idtest::kAddress;
using idtest::kSamples;
using idtest::sp;

// Adds two helpers: json() runs readSFZWeb1 on a freshly opened reader and closes it again, and
// reader_closed() checks the bus for leftover contexts and handles, which the self-contained entry
// points must never leave behind.
class IdEntry : public idtest::IdCardTest {
 protected:
  // readSFZWeb1 into a buffer of exactly the promised size.
  std::pair<int, std::string> json() {
    long h = open_reader();
    // The 2048-byte buffer is prefilled with '#', so a missing terminator or stray bytes show up
    // in the returned text; strnlen caps the scan at 2048, so an unterminated result never reads
    // past the allocation.
    auto buf = std::make_unique<char[]>(2048);
    std::memset(buf.get(), '#', 2048);
    const int rc = readSFZWeb1(h, buf.get());
    ICC_Reader_Close(h);
    return {rc, std::string(buf.get(), strnlen(buf.get(), 2048))};
  }
  // True only when both counters are zero: a context closed with a handle still open, or the
  // reverse, counts as a leak.
  bool reader_closed() { return bus().live_contexts == 0 && bus().live_handles == 0; }
};

// Exact expected JSON for each sample kind, byte for byte. The irregular spacing after some commas
// and the padding kept inside values such as agency, enname and address are part of the contract,
// so any trimming or reformatting fails the comparison.
const std::pair<const char*, std::string> kJson[] = {
    {"resident",
     R"({"name":"李明华","sex":"男","nation":"满","birthday":"19850312","address":")" + kAddress +
         R"(", "cardno": "36010219850312003X", "agency": "临川市公安局青石分局     ", "startdate": "20150601", "enddate": "长期","type":" "})"},
    {"I",
     R"({"enname":"MORGAN,ALEXANDRA","sex":"女", "cardno": "USA310085051201","nation":"USA","chname":"摩根", "startdate": "20180101", "enddate": "20280101","birthday":"19851201","certVersion":"01", "agency": "1500","type":"I"})"},
    {"Y",
     R"({"chname":"卡尔松","sex":"男","changetimes":"01","birthday":"19900715","enname":"LEBLANC-FONTAINE,JEAN-CHRISTOPHE MAXIMILIEN   ", "cardno": "123456789012345678", "startdate": "20230301", "enddate": "20330301","nation":"CAN", "relateditems": "ABC","oldnum":"CAN23AB901234C4","type":"Y"})"},
    {"Y2",
     R"({"chname":"苏菲","sex":"女","changetimes":"00","birthday":"19920228","enname":"DUBOIS,SOPHIE)" + sp(33) +
         R"(", "cardno": "925000199202280026", "startdate": "20240110", "enddate": "20340110","nation":"FRA", "relateditems": "","oldnum":"","type":"Y"})"},
    {"J",
     R"({"name":"陈嘉欣","sex":"女","birthday":"19950420","address":"香港特别行政区九龙青柳道二十八号)" + sp(19) +
         R"(", "cardno": "810000199504200022", "agency": "临川市公安局)" + sp(9) +
         R"(", "startdate": "20190101", "enddate": "20240101","passportno":"H12345678", "signcount": "03","type":"J"})"},
};

TEST_F(IdEntry, JsonOfEachCardType) {
  for (const auto& [kind, expected] : kJson) {
    SCOPED_TRACE(kind);
    insert(kind);
    auto [rc, text] = json();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, expected);
  }
}

// Each case breaks the module in one way and expects both the return code and the error JSON: an
// absent card gives the "无卡" message, while select and read failures give an empty error string.
TEST_F(IdEntry, JsonOnFailure) {
  struct Case {
    const char* what;
    std::function<void(ksim::idcard::IdModule&)> setup;
    int rc;
    std::string text;
  };
  const Case cases[] = {
      {"no card", [](auto& m) { m.card.reset(); }, KORVAN_ID_NO_CARD, R"({"error":"无卡"})"},
      {"select fails", [](auto& m) { m.select_status = 1; }, KORVAN_ID_READ_FAILED, R"({"error":""})"},
      {"read fails", [](auto& m) { m.read_status = ksim::idcard::kStatusReadFailed; }, KORVAN_ID_READ_FAILED,
       R"({"error":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    insert("resident");
    // Clears any status a previous case set, so each case fails only because of its own setup.
    module().select_status = module().read_status = 0;
    c.setup(module());
    EXPECT_EQ(json(), std::make_pair(c.rc, c.text));
  }
}

TEST_F(IdEntry, JsonEscapesCardText) {
  insert(ksim::idcard::resident_text().put(0, 30, "李\"\\明\x01"));
  auto [rc, text] = json();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(text.rfind(R"({"name":"李\"\\明\u0001","sex":"男",)", 0), 0u) << text;
}

TEST_F(IdEntry, JsonOfTheLongestCardTextFitsItsBuffer) {
  // Every character a control character: each becomes six bytes of JSON.
  for (const char* type : {" ", "I", "Y", "J"}) {
    SCOPED_TRACE(type);
    ksim::idcard::TextBlock t;
    // The type character is placed with put(248, 2, type), so each card layout's longest JSON is
    // built from the same all-control text.
    t.units(0, std::vector<std::uint16_t>(128, 0x0001)).put(248, 2, type);
    insert(t);
    auto [rc, text] = json();
    EXPECT_EQ(rc, 0);
    EXPECT_LT(text.size(), 2048u);
    EXPECT_GT(text.size(), 600u);
  }
}

TEST_F(IdEntry, ReadSFZWebFields) {
  for (const auto& f : kSamples) {
    SCOPED_TRACE(f.kind);
    insert(f.kind);
    long h = open_reader();
    char type[10], name[50], sex[10], nation[20], birthday[50], address[200], cardno[40], agency[50],
        signdate[50], validterm[50], en[130], nationality[200], version[20], passnu[24], count[8];
    // Each out-parameter gets the buffer size a caller of this interface supplies; all fifteen
    // must match the sample's fields.
    ASSERT_EQ(readSFZWeb(h, type, name, sex, nation, birthday, address, cardno, agency, signdate, validterm, en,
                         nationality, version, passnu, count),
              0);
    ICC_Reader_Close(h);
    EXPECT_EQ(type, f.certType);
    EXPECT_EQ(name, f.name);
    EXPECT_EQ(sex, f.sex);
    EXPECT_EQ(nation, f.people);
    EXPECT_EQ(birthday, f.birthday);
    EXPECT_EQ(address, f.address);
    EXPECT_EQ(cardno, f.number);
    EXPECT_EQ(agency, f.organs);
    EXPECT_EQ(signdate, f.signdate);
    EXPECT_EQ(validterm, f.validterm);
    EXPECT_EQ(en, f.ENfullname);
    EXPECT_EQ(nationality, f.Nationality);
    EXPECT_EQ(version, f.certVersion);
    EXPECT_EQ(passnu, f.passNu);
    EXPECT_EQ(count, f.signCount);
  }
}

TEST_F(IdEntry, ReadSFZWebWritesNothingOnFailure) {
  module().card.reset();
  long h = open_reader();
  // Fifteen 8-byte fields filled with '#': after a no-card failure every first byte must still be
  // '#', so nothing at all was written.
  char f[15][8];
  std::memset(f, '#', sizeof f);
  EXPECT_EQ(readSFZWeb(h, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13],
                       f[14]),
            KORVAN_ID_NO_CARD);
  for (auto& field : f) EXPECT_EQ(field[0], '#');
  ICC_Reader_Close(h);
}

TEST_F(IdEntry, IReadIdentityCardRecord) {
  for (const auto& f : kSamples) {
    SCOPED_TRACE(f.kind);
    insert(f.kind);
    char out[520], err[32] = {};
    ASSERT_EQ(iReadIdentityCard(out, err), 0);
    // Nine fields, each followed by '|', including the last; the reader must be closed once the
    // call returns.
    EXPECT_EQ(std::string(out), f.name + "|" + f.sex + "|" + f.people + "|" + f.birthday + "|" + f.address + "|" +
                                    f.number + "|" + f.organs + "|" + f.signdate + "|" + f.validterm + "|");
    EXPECT_TRUE(reader_closed());
  }
}

TEST_F(IdEntry, IReadSFZRecord) {
  for (const auto& f : kSamples) {
    SCOPED_TRACE(f.kind);
    const auto& card = insert(f.kind);
    auto dest = std::make_unique<char[]>(2560);
    ASSERT_EQ(iReadSFZ(dest.get()), 0);
    // '^' separates the fields, but signdate and validterm are joined with no separator between
    // them; the photo appears as the Base64 of the raw photo block.
    EXPECT_EQ(std::string(dest.get()), f.number + "^" + f.name + "^" + f.certType + "^" + f.sex + "^" + f.people +
                                           "^" + f.birthday + "^" + f.address + "^" + f.organs + "^" + f.signdate +
                                           f.validterm + "^" + idtest::b64(card.photo) + "^" + f.ENfullname + "^" +
                                           f.passNu + "^" + f.Nationality + "^");
    EXPECT_TRUE(reader_closed());
  }
}

// Every self-contained entry point closes the reader on every path.
TEST_F(IdEntry, SelfContainedEntriesCloseTheReaderOnEveryPath) {
  // One row per fault, with the expected result of all three self-contained entry points. iReadSFZ
  // returns -2 on every failure; a null sfz_msg (the success row) skips the text check.
  // iReadIdentityCard reports "无卡" even for select and read failures, whereas iReadSFZ leaves its
  // text empty for those.
  struct Outcome {
    const char* what;
    std::function<void(ksim::idcard::IdModule&)> setup;
    long identity, sfz;
    int card;
    const char *identity_msg, *sfz_msg, *card_msg;
  };
  const Outcome outcomes[] = {
      {"card read", nullptr, 0, 0, KORVAN_ID_READCARD_OK, "", nullptr, "read card success"},
      {"no card", [](auto& m) { m.card.reset(); }, KORVAN_ID_NO_CARD, -2, KORVAN_ID_READCARD_FAILED, "无卡", "无卡",
       "read card failed"},
      {"select fails", [](auto& m) { m.select_status = 1; }, KORVAN_ID_READ_FAILED, -2, KORVAN_ID_READCARD_FAILED,
       "无卡", "", "read card failed"},
      {"read fails", [](auto& m) { m.read_status = ksim::idcard::kStatusReadFailed; }, KORVAN_ID_READ_FAILED, -2,
       KORVAN_ID_READCARD_FAILED, "无卡", "", "read card failed"},
      {"reply too short", [](auto& m) { m.read_reply = std::vector<std::uint8_t>(100); }, KORVAN_ID_READ_FAILED, -2,
       KORVAN_ID_READCARD_FAILED, "无卡", "", "read card failed"},
  };
  for (const auto& o : outcomes) {
    SCOPED_TRACE(o.what);
    insert("resident");
    module().select_status = module().read_status = 0;
    // Drops a short reply set by an earlier row, so later rows get the card's full reply.
    module().read_reply.reset();
    // The success row has no setup function, hence the null check.
    if (o.setup) o.setup(module());
    char out[520] = {}, err[32] = {};
    EXPECT_EQ(iReadIdentityCard(out, err), o.identity);
    EXPECT_STREQ(err, o.identity_msg);
    EXPECT_TRUE(reader_closed());
    auto dest = std::make_unique<char[]>(2560);
    EXPECT_EQ(iReadSFZ(dest.get()), o.sfz);
    if (o.sfz_msg) {
      EXPECT_STREQ(dest.get(), o.sfz_msg);
    }
    EXPECT_TRUE(reader_closed());
    char msg[32] = {};
    // readCard prints to stdout; the output is captured and discarded to keep the test log quiet.
    testing::internal::CaptureStdout();
    EXPECT_EQ(readCard(msg), o.card);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(msg, o.card_msg);
    EXPECT_TRUE(reader_closed());
  }
}

TEST_F(IdEntry, NoReader) {
  // With the reader removed from the bus, each entry point reports the open failure with its own
  // message, and no context may stay alive.
  bus().reset();
  char out[520], err[32] = {}, msg[32] = {};
  auto dest = std::make_unique<char[]>(2560);
  testing::internal::CaptureStdout();
  EXPECT_EQ(iReadIdentityCard(out, err), KORVAN_E_OPEN);
  EXPECT_EQ(iReadSFZ(dest.get()), KORVAN_E_OPEN);
  EXPECT_EQ(readCard(msg), KORVAN_ID_READCARD_FAILED);
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(err, "读卡器连接错");
  EXPECT_STREQ(dest.get(), "读卡器连接失败");
  EXPECT_STREQ(msg, "read card failed");
  EXPECT_EQ(bus().live_contexts, 0);
}

// ---------------------------------------------------------------- second interface

TEST_F(IdEntry, GetCardInfoEveryIndex) {
  char nothing[8] = {};
  // The indexed interface: readCard reads and stores the card, then GetCardInfo serves fields from
  // that stored record by index.
  EXPECT_EQ(OpenDevice(1, nothing), 0);
  EXPECT_EQ(getDeviceStatus(nothing), 0);
  for (const auto& f : kSamples) {
    SCOPED_TRACE(f.kind);
    const auto& card = insert(f.kind);
    char msg[32] = {};
    testing::internal::CaptureStdout();
    ASSERT_EQ(readCard(msg), KORVAN_ID_READCARD_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(msg, "read card success");
    // The block decoder keeps eight bytes of a resident card's validity end.
    const std::string validterm = f.certType == " " ? "长期  " : f.validterm;
    // Index table: 0–9 are the base fields (9 always empty), 100–117 the extended ones (115
    // empty), and 151 gives sixteen '0' characters for these samples.
    const std::pair<int, std::string> fields[] = {
        {0, f.name},         {1, f.sex},          {2, f.people},   {3, f.birthday},    {4, f.address},
        {5, f.number},       {6, f.organs},       {7, f.signdate}, {8, validterm},     {9, ""},
        {100, f.ENfullname}, {102, f.Nationality}, {112, f.certType}, {113, f.certVersion}, {115, ""},
        {116, f.passNu},     {117, f.signCount},  {151, "0000000000000000"},
    };
    for (const auto& [index, expected] : fields) {
      // Each value buffer is 256 bytes of '#', so a result that is not terminated in the right
      // place fails the string comparison.
      std::vector<char> value(256, '#');
      char err[64] = {};
      EXPECT_EQ(GetCardInfo(index, value.data(), err), 0);
      EXPECT_EQ(std::string(value.data()), expected) << "index " << index;
      EXPECT_EQ(err[0], 0);
    }
    // The portrait's bitmap (38,862 bytes) is too large for the Photo
    // field's text: the value is empty, the file at imagePath has it all.
    std::vector<char> photo(sizeof(IDINFO::Photo), '#');
    char err[64] = {};
    ASSERT_EQ(GetCardInfo(11, photo.data(), err), 0);
    EXPECT_STREQ(photo.data(), "");
    auto bitmap = idtest::Bitmap::load(imagePath);
    ASSERT_TRUE(bitmap);
    EXPECT_TRUE(idtest::shows(*bitmap, card.portrait));
    // No fingerprints on these cards.
    std::vector<char> fig(1024, '#');
    EXPECT_EQ(GetCardInfo(114, fig.data(), err), 0);
    EXPECT_EQ(fig[0], 0);
    EXPECT_STREQ(err, "此身份证无指纹信息");
    // Indexes outside the table write nothing.
    for (int index : {10, 150, -1, 12, 101, 118, 152}) {
      char untouched[8] = "#######";
      char e[8] = "#######";
      EXPECT_EQ(GetCardInfo(index, untouched, e), 0);
      EXPECT_STREQ(untouched, "#######") << index;
      EXPECT_STREQ(e, "#######") << index;
    }
  }
  EXPECT_EQ(CloseDevice(nothing), 0);
}

// A photo whose Base64 text fits the Photo field comes back whole through
// index 11; a value buffer of the field's size holds it.
TEST_F(IdEntry, GetCardInfoPhotoOfASmallBitmap) {
  const auto& card = insert("resident");
  // 16 × 3 = 48 bytes per row, already a multiple of four, so 54 + 48 × 14 = 726 bytes; its Base64
  // is 726 / 3 × 4 = 968 characters, short enough for the Photo field.
  module().card->photo = ksim::idcard::pack_thumbnail(card.portrait, 16, 14);  // 54 + 48 * 14 = 726 bytes
  char msg[32] = {};
  testing::internal::CaptureStdout();
  ASSERT_EQ(readCard(msg), KORVAN_ID_READCARD_OK);
  testing::internal::GetCapturedStdout();
  const auto file = idtest::file_bytes(imagePath);
  ASSERT_EQ(file.size(), 726u);
  auto bitmap = idtest::Bitmap::parse(file);
  ASSERT_TRUE(bitmap);
  EXPECT_TRUE(idtest::shows(*bitmap, card.portrait, 16, 14));
  // Allocated at exactly the field's size, so a write past the field overruns the allocation.
  auto value = std::make_unique<char[]>(sizeof(IDINFO::Photo));  // exact size
  char err[8] = {};
  ASSERT_EQ(GetCardInfo(11, value.get(), err), 0);
  EXPECT_EQ(std::string(value.get()), idtest::b64(file));
  EXPECT_EQ(std::strlen(value.get()), 968u);

  // A record whose Photo text lost its terminator gives an empty value, not
  // a cut text.
  std::memset(IdInfo.Photo, 'A', sizeof IdInfo.Photo);
  std::memset(value.get(), '#', sizeof(IDINFO::Photo));
  ASSERT_EQ(GetCardInfo(11, value.get(), err), 0);
  EXPECT_STREQ(value.get(), "");
  // Zeroes the global record so the corrupted Photo text cannot reach later tests.
  std::memset(&IdInfo, 0, sizeof IdInfo);
}

TEST_F(IdEntry, FailedReadCardLeavesNoEarlierCard) {
  insert("J");
  char msg[32] = {};
  testing::internal::CaptureStdout();
  ASSERT_EQ(readCard(msg), KORVAN_ID_READCARD_OK);
  // A successful read of card J comes first, so the later failed readCard must clear that stored
  // record; otherwise index 0 would still return J's name.
  module().card.reset();
  EXPECT_EQ(readCard(msg), KORVAN_ID_READCARD_FAILED);
  testing::internal::GetCapturedStdout();
  char value[64] = "#";
  GetCardInfo(0, value, msg);
  EXPECT_STREQ(value, "");
}

// ---------------------------------------------------------------- separate fields

TEST_F(IdEntry, ReadIDMsgFields) {
  const auto& card = insert("resident");
  long h = open_reader();
  // birth, certno and expire each get one byte more than the call writes (8, 18 and 8 bytes, with
  // no terminator), and that spare byte is prefilled with '#' to prove nothing is written beyond.
  char name[46], sex[8], nation[16], address[106], dept[46], err[16] = {};
  char birth[9], certno[19], expire[9];
  std::memset(birth, '#', sizeof birth);
  std::memset(certno, '#', sizeof certno);
  std::memset(expire, '#', sizeof expire);
  unsigned char wlt[1024] = {};
  // The bitmap path is ignored: no file is created under that name.
  ASSERT_EQ(PICC_Reader_ReadIDMsg(h, "ignored.bmp", name, sex, nation, birth, address, certno, dept, expire, wlt, err), 0);
  EXPECT_STREQ(name, "李明华");
  EXPECT_STREQ(sex, "男");
  EXPECT_STREQ(nation, "满");
  EXPECT_EQ(std::string(birth, sizeof birth), "19850312#") << "eight bytes, no terminator";
  EXPECT_EQ(std::string(address), kAddress);
  EXPECT_EQ(std::strlen(address), 105u);
  EXPECT_EQ(std::string(certno, sizeof certno), "36010219850312003X#");
  // Unlike the JSON agency value, dept comes back without its trailing padding.
  EXPECT_STREQ(dept, "临川市公安局青石分局");
  // The low bytes of "长期" (U+957F, U+671F) and six spaces.
  EXPECT_EQ(std::string(expire, sizeof expire), "\x7F\x1F      #");
  // wlt receives the raw photo block, not a bitmap.
  EXPECT_TRUE(std::equal(card.photo.begin(), card.photo.end(), wlt));
  EXPECT_FALSE(idtest::fs::exists("ignored.bmp"));
  ICC_Reader_Close(h);
}

TEST_F(IdEntry, ReadIDMsgFailures) {
  long h = open_reader();
  char f[8][128] = {}, err[16] = {};
  unsigned char wlt[1024];
  auto call = [&](long handle) {
    // A null bitmap path is accepted here.
    return PICC_Reader_ReadIDMsg(handle, nullptr, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], wlt, err);
  };
  module().card.reset();
  EXPECT_EQ(call(h), KORVAN_ID_NO_CARD);
  EXPECT_STREQ(err, "无卡");
  insert("resident");
  module().select_status = 1;
  EXPECT_EQ(call(h), KORVAN_ID_READ_FAILED);
  module().select_status = 0;
  module().read_status = ksim::idcard::kStatusReadFailed;
  EXPECT_EQ(call(h), KORVAN_ID_READ_FAILED);
  ICC_Reader_Close(h);
}

}  // namespace
