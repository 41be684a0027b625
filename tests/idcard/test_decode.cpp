// Identity record decoding: the four layouts, the code tables, the former
// card number, fields that do not fit, and the block decoder.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "idcard_test.h"

namespace {

using idtest::Fields;
using idtest::kAddress;
using idtest::kSamples;
using idtest::sp;

// Gives two ways to decode the inserted card: through the reader with readIDCard, or offline with
// AnalysisID on a raw block built from the same card.
class IdDecode : public idtest::IdCardTest {
 protected:
  // readIDCard on the card in the field.
  std::unique_ptr<IDINFO> read(int expected_rc = 0) {
    // A handle is opened and closed on each call so loops over cases never leak handles.
    long h = open_reader();
    auto info = record();
    char err[64] = {};
    // EXPECT rather than ASSERT, so the record is still returned and the caller can check its
    // fields on a mismatch.
    EXPECT_EQ(readIDCard(h, info.get(), err), expected_rc);
    ICC_Reader_Close(h);
    return info;
  }
  // AnalysisID on a block built from the card in the field.
  std::unique_ptr<IDINFO> analyse(const std::vector<std::uint8_t>& fingerprints = {}) {
    // A card must already be inserted; the block is built from its text and photo bytes.
    const auto& card = *module().card;
    // Block layout: 6 leading zero bytes, 256 text bytes at 6, 1024 photo bytes at 262, and 1024
    // fingerprint bytes at 1286 (262 + 1024), 2310 bytes in all.
    std::vector<unsigned char> block(6 + 256 + 1024 + 1024, 0);
    std::copy(card.text.begin(), card.text.end(), block.begin() + 6);
    std::copy(card.photo.begin(), card.photo.end(), block.begin() + 262);
    // With the default empty vector, the fingerprint area stays zero.
    std::copy(fingerprints.begin(), fingerprints.end(), block.begin() + 1286);
    auto info = record();
    char msg[64] = {};
    // AnalysisID prints the image path and the Base64 length to stdout, so the output is captured
    // for out_.
    testing::internal::CaptureStdout();
    rc_ = AnalysisID(block.data(), info.get(), msg);
    out_ = testing::internal::GetCapturedStdout();
    return info;
  }
  // Result code and captured output of the latest analyse call.
  int rc_ = 0;
  std::string out_;
};

// The record is shared with applications built against its published
// layout: every size and offset, computed by hand from the field list.
TEST(IdInfoLayout, SizesAndOffsetsAreFixed) {
  struct Field {
    const char* name;
    std::size_t offset, size;          // as compiled
    std::size_t want_offset, want_size;  // by hand
  };
// #f names the field in failure messages; sizeof(IDINFO::f) is unevaluated, so it needs no object.
#define FIELD(f, off, size) Field{#f, offsetof(IDINFO, f), sizeof(IDINFO::f), off, size}
  // Each hand offset is the previous offset plus its size, for example Photo at 650 + 200 = 850.
  // The last field ends at 8312 + 4 = 8316, the whole size, so there is no trailing padding.
  const Field fields[] = {
      FIELD(name, 0, 50),          FIELD(ENfullname, 50, 130),   FIELD(sex, 180, 10),
      FIELD(people, 190, 20),      FIELD(address, 210, 200),     FIELD(birthday, 410, 50),
      FIELD(signdate, 460, 50),    FIELD(validterm, 510, 50),    FIELD(number, 560, 40),
      FIELD(organs, 600, 50),      FIELD(Nationality, 650, 200), FIELD(Photo, 850, 1024),
      FIELD(Other, 1874, 200),     FIELD(BaseData, 2074, 5000),  FIELD(passNu, 7074, 24),
      FIELD(signCount, 7098, 8),   FIELD(certVersion, 7106, 20), FIELD(certType, 7126, 10),
      FIELD(samNu, 7136, 128),     FIELD(figData, 7264, 1048),   FIELD(nisFig, 8312, 4),
  };
#undef FIELD
  for (const Field& f : fields) {
    EXPECT_EQ(f.offset, f.want_offset) << f.name;
    EXPECT_EQ(f.size, f.want_size) << f.name;
  }
  EXPECT_EQ(sizeof(IDINFO), 8316u);
}

TEST_F(IdDecode, SampleCardsThroughReadIDCard) {
  for (const auto& f : kSamples) {
    SCOPED_TRACE(f.kind);
    const auto& card = insert(f.kind);
    auto info = read();
    expect_fields(*info, f);
    EXPECT_EQ(info->BaseData, idtest::b64(card.photo));
    // The packed photo has 1024 bytes, and Base64 gives 4 * ceil(1024 / 3) = 4 * 342 = 1368
    // characters.
    EXPECT_EQ(std::strlen(info->BaseData), 1368u);
    EXPECT_EQ(info->Photo[0], 0) << "readIDCard leaves Photo to AnalysisID";
  }
}

TEST_F(IdDecode, ModuleFailuresLeaveAClearedRecord) {
  struct Case {
    const char* what;
    // A handle of 0 means open a real reader; -1 is never a valid handle.
    long handle;  // 0: open the reader
    std::function<void(ksim::idcard::IdModule&)> setup;
    int rc;
    const char* message;
  };
  const Case cases[] = {
      {"bad handle", -1, nullptr, KORVAN_ID_BAD_HANDLE, "读卡器连接错"},
      {"no card", 0, [](auto& m) { m.card.reset(); }, KORVAN_ID_NO_CARD, "无卡"},
      {"select fails", 0, [](auto& m) { m.select_status = 1; }, KORVAN_ID_READ_FAILED, ""},
      {"read fails", 0, [](auto& m) { m.read_status = ksim::idcard::kStatusReadFailed; }, KORVAN_ID_READ_FAILED, ""},
  };
  // A freshly made record is all zero bytes, the state every failure must leave.
  const auto zero = record();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    insert("resident");
    // Setup functions change the shared module, so both statuses are reset before each case or an
    // earlier failure would carry over.
    module().select_status = module().read_status = 0;
    if (c.setup) c.setup(module());
    long h = c.handle ? c.handle : open_reader();
    auto info = record();
    // Filling with 0x5A makes the memcmp prove the function cleared every byte rather than leaving
    // a zeroed record untouched.
    std::memset(info.get(), 0x5A, sizeof(IDINFO));
    char err[64] = {};
    EXPECT_EQ(readIDCard(h, info.get(), err), c.rc);
    EXPECT_STREQ(err, c.message);
    EXPECT_EQ(std::memcmp(info.get(), zero.get(), sizeof(IDINFO)), 0);
    // Only handles from open_reader are closed; -1 was never opened.
    if (h > 0) ICC_Reader_Close(h);
  }
  // No failing case may leave a photo bitmap behind.
  EXPECT_FALSE(idtest::fs::exists("libwlt1.bmp"));
}

TEST_F(IdDecode, EthnicGroupCodes) {
  // Codes outside the table, including "00", "57", "97" and blanks, give an empty group name.
  const std::pair<const char*, const char*> cases[] = {
      {"01", "汉"}, {"02", "蒙古"}, {"29", "柯尔克孜"}, {"43", "乌孜别克"}, {"56", "基诺"},
      {"00", ""},   {"57", ""},     {"97", ""},         {"  ", ""},
  };
  for (const auto& [code, name] : cases) {
    SCOPED_TRACE(code);
    // The two-character code fills the 4 bytes at offset 32 of the resident text.
    insert(ksim::idcard::resident_text().put(32, 4, code));
    EXPECT_STREQ(read()->people, name);
  }
}

TEST_F(IdDecode, SexCodes) {
  const std::pair<const char*, const char*> cases[] = {{"1", "男"}, {"2", "女"}, {"0", "其他"}, {"9", "其他"}, {" ", "其他"}};
  for (const auto& [code, sex] : cases) {
    SCOPED_TRACE(code);
    insert(ksim::idcard::resident_text().put(30, 2, code));
    EXPECT_STREQ(read()->sex, sex);
    insert(ksim::idcard::foreign_i_text().put(120, 2, code));
    EXPECT_STREQ(read()->sex, sex);
  }
}

TEST_F(IdDecode, NamesAreCutAtTheirFirstSpace) {
  insert(ksim::idcard::resident_text().put(0, 30, "欧阳 娜娜"));
  EXPECT_STREQ(read()->name, "欧阳");
  insert(ksim::idcard::foreign_i_text().put(0, 120, "SMITH JOHN"));
  EXPECT_STREQ(read()->ENfullname, "SMITH");
  // Validity end: cut at the first space by the record decoder.
  insert(ksim::idcard::resident_text().put(204, 16, "2035 601"));
  EXPECT_STREQ(read()->validterm, "2035");
}

TEST_F(IdDecode, FormerNumberOfYCards) {
  struct Case {
    const char* nationality;
    const char* number;
    const char* organs;  // nullptr: the card has no related-items field
    const char* former;
  };
  // The expected strings show the layout: nationality, two characters, the first two related-items
  // characters, bytes 8 to 13 of the number, the third related-items character, then a digit equal
  // to the weighted sum modulo 10 (354 gives 4, 667 gives 7, 371 gives 1).
  const Case cases[] = {
      {"CAN", "123456789012345678", "ABC", "CAN23AB901234C4"},  // weighted sum 354
      {"FRA", "925000199202280026", "XYQ", "FRA25XY920228Q7"},  // 667
      {"DEU", "925000199202280026", "K M", "DEU25K 920228M1"},  // a space adds nothing: 371
      {"FRA", "925000199202280026", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.former);
    auto t = ksim::idcard::foreign_y_text(true).put(242, 6, c.nationality).put(122, 36, c.number);
    if (c.organs) t.put(250, 6, c.organs);
    else t.zero(250, 6);
    insert(t);
    auto info = read();
    EXPECT_STREQ(info->passNu, c.former);
    EXPECT_STREQ(info->organs, c.organs ? c.organs : "");
  }
}

// Field contents that need more UTF-8 than their record field holds are cut
// at a character boundary; the neighbouring fields stay intact.
TEST_F(IdDecode, OverlongFieldsAreCutAtACharacterBoundary) {
  auto times = [](const char* s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  {
    SCOPED_TRACE("I: 60 three-byte characters into the 130-byte English name");
    // The 130-byte field holds 43 characters of 3 bytes (129) plus the terminator; a 44th would
    // need 133. The intact sex shows the neighbouring field survived.
    insert(ksim::idcard::foreign_i_text().put(0, 120, times("中", 60)));
    auto info = read();
    EXPECT_EQ(std::string(info->ENfullname), times("中", 43));
    EXPECT_STREQ(info->sex, "女");
  }
  {
    SCOPED_TRACE("Y: English name and its continuation, 46 three-byte characters");
    // The name's 35 characters take 105 bytes. Eight continuation characters bring this to 129,
    // and a ninth would leave no room for the terminator.
    insert(ksim::idcard::foreign_y_text(true).put(52, 70, times("名", 35)).put(220, 22, times("续", 11)));
    auto info = read();
    EXPECT_EQ(std::string(info->ENfullname), times("名", 35) + times("续", 8));
    EXPECT_STREQ(info->sex, "男");
    EXPECT_STREQ(info->people, "");
  }
  {
    SCOPED_TRACE("resident: 18 three-byte characters into the 40-byte number");
    // 13 characters × 3 = 39 bytes plus the terminator fill 40.
    insert(ksim::idcard::resident_text().put(122, 36, times("号", 18)));
    auto info = read();
    EXPECT_EQ(std::string(info->number), times("号", 13));
    EXPECT_EQ(std::string(info->organs), "临川市公安局青石分局" + sp(5));
  }
  {
    SCOPED_TRACE("J: 9 three-byte characters into the 24-byte pass number");
    // 7 characters take 21 bytes; an 8th would make 24, leaving no room for the terminator.
    insert(ksim::idcard::permit_j_text().put(220, 18, times("港", 9)));
    auto info = read();
    EXPECT_EQ(std::string(info->passNu), times("港", 7));
    EXPECT_STREQ(info->signCount, "03");
  }
  {
    SCOPED_TRACE("resident: 35 characters outside the basic plane (surrogate pairs) into the address");
    // Each 𠀀 is a surrogate pair on the card and 4 bytes in UTF-8, so 17 of them plus 中 fill the
    // 70-byte text field as 35 units but need only 71 of the address's 200 bytes.
    insert(ksim::idcard::resident_text().put(52, 70, times("𠀀", 17) + "中"));
    EXPECT_EQ(std::string(read()->address), times("𠀀", 17) + "中");
  }
}

TEST_F(IdDecode, IllFormedTextEndsTheField) {
  // A lone high surrogate: the name keeps what came before it.
  insert(ksim::idcard::resident_text().units(0, {0x738B, 0xD800, 0x4E94}));
  auto info = read();
  EXPECT_STREQ(info->name, "王");
  EXPECT_STREQ(info->sex, "男");
}

TEST_F(IdDecode, TypePositionOfAResidentCardIsKeptWhole) {
  // The position belongs to the resident card's new-address field.
  insert(ksim::idcard::resident_text().put(220, 36, "新地址临川市青石区柳岸街道四号"));
  auto info = read();
  EXPECT_STREQ(info->certType, "号") << "the fifteenth character of the field";
  EXPECT_STREQ(info->name, "李明华");
}

// ---------------------------------------------------------------- AnalysisID

TEST_F(IdDecode, AnalysisIDKeepsFixedBytesOfDatesAndNumbers) {
  insert("resident");
  auto info = analyse();
  ASSERT_EQ(rc_, 0) << out_;
  // Unlike readIDCard, which cuts at the first space, AnalysisID keeps the padding.
  EXPECT_STREQ(info->validterm, "长期  ") << "the two characters and two spaces";
  EXPECT_STREQ(info->birthday, "19850312");
  EXPECT_STREQ(info->signdate, "20150601");
  EXPECT_STREQ(info->number, "36010219850312003X");
  EXPECT_STREQ(info->certType, " ");
  EXPECT_STREQ(info->people, "满");
  // AnalysisID does not fill BaseData.
  EXPECT_EQ(info->BaseData[0], 0);

  // Dates longer than eight bytes keep eight, cut at a character boundary.
  insert(ksim::idcard::resident_text().put(188, 16, "二〇一五年六月").put(122, 36, "3601021985031200中X"));
  info = analyse();
  ASSERT_EQ(rc_, 0);
  EXPECT_STREQ(info->signdate, "二〇");
  EXPECT_STREQ(info->number, "3601021985031200");
}

TEST_F(IdDecode, AnalysisIDOfEachType) {
  for (const auto& f : kSamples) {
    SCOPED_TRACE(f.kind);
    insert(f.kind);
    Fields expected = f;
    // Only the resident card's validity end differs between the two decoders.
    if (expected.certType == " ") expected.validterm = "长期  ";
    auto info = analyse();
    ASSERT_EQ(rc_, 0) << out_;
    expect_fields(*info, expected);
  }
}

// The bitmap file stays at imagePath, whole; Photo carries its Base64 text
// only when the text and its terminator fit the field's 1024 bytes.
TEST_F(IdDecode, AnalysisIDKeepsTheBitmapAndBoundsPhoto) {
  struct Case {
    const char* what;
    int width, height;       // 0: the 102 x 126 portrait
    std::size_t file_size;   // 54 header bytes + rows padded to 4 bytes
    std::size_t text_size;   // 4 * ceil(file_size / 3)
    bool stored;
  };
  // 54 + 12 × 59 = 762 bytes gives 4 × 254 = 1016 characters. 766 bytes gives exactly 1024, which
  // leaves no room for the terminator. 38862 bytes gives 51816.
  const Case cases[] = {
      {"thumbnail, text fits", 4, 59, 54 + 12 * 59, 1016, true},
      {"thumbnail, no room for the terminator", 2, 89, 54 + 8 * 89, 1024, false},
      {"portrait", 0, 0, 54 + 308 * 126, 51816, false},
  };
  std::vector<std::uint8_t> fingerprints(1024);
  // A non-zero pattern lets the copy into figData be checked byte by byte.
  for (std::size_t i = 0; i < fingerprints.size(); ++i) fingerprints[i] = static_cast<std::uint8_t>(i ^ 0x5C);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& card = insert("I");
    if (c.width) module().card->photo = ksim::idcard::pack_thumbnail(card.portrait, c.width, c.height);
    { std::ofstream("zp.bmp") << "old"; }
    auto info = analyse(fingerprints);
    ASSERT_EQ(rc_, 0) << out_;
    EXPECT_EQ(out_, "imagePath = ./libwlt1.bmp\nbase64 str length:" + std::to_string(c.text_size) + "\n");

    const auto file = idtest::file_bytes("libwlt1.bmp");
    ASSERT_EQ(file.size(), c.file_size);
    auto bitmap = idtest::Bitmap::parse(file);
    ASSERT_TRUE(bitmap);
    EXPECT_TRUE(c.width ? idtest::shows(*bitmap, card.portrait, c.width, c.height)
                        : idtest::shows(*bitmap, card.portrait));

    const char* text = reinterpret_cast<const char*>(info->Photo);
    const std::string photo(text, strnlen(text, sizeof info->Photo));
    if (c.stored) {
      EXPECT_EQ(photo, idtest::b64(file));
      EXPECT_EQ(photo.size(), c.text_size);
    } else {
      EXPECT_EQ(photo, "");
    }
    EXPECT_TRUE(std::all_of(info->Photo + photo.size(), info->Photo + sizeof info->Photo,
                            [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(info->Other[0], 0) << "nothing past Photo";
    EXPECT_STREQ(info->name, "摩根");
    EXPECT_TRUE(std::equal(fingerprints.begin(), fingerprints.end(), reinterpret_cast<unsigned char*>(info->figData)));
    EXPECT_FALSE(idtest::fs::exists("zp.bmp"));
  }
}

TEST_F(IdDecode, AnalysisIDUsesImagePath) {
  const auto& card = insert("J");
  char saved[256];
  // imagePath is a global 256-byte buffer; it is restored before the ASSERT so that a failure
  // cannot leave the altered path for later tests.
  std::memcpy(saved, imagePath, sizeof saved);
  // All 256 bytes used, no terminator: "sub/ppp...p".
  idtest::fs::create_directory("sub");
  // With no terminator, the path that is used is exactly these 256 bytes: "sub/" plus 252 p
  // characters.
  std::memset(imagePath, 'p', sizeof imagePath);
  std::memcpy(imagePath, "sub/", 4);
  auto info = analyse();
  std::memcpy(imagePath, saved, sizeof saved);
  ASSERT_EQ(rc_, 0) << out_;
  const std::string file = "sub/" + std::string(252, 'p');
  EXPECT_EQ(out_, "imagePath = " + file + "\nbase64 str length:51816\n");
  auto bitmap = idtest::Bitmap::load(file);
  ASSERT_TRUE(bitmap) << "the whole photo stays in the file";
  EXPECT_TRUE(idtest::shows(*bitmap, card.portrait));
  EXPECT_FALSE(idtest::fs::exists("libwlt1.bmp"));
}

TEST_F(IdDecode, AnalysisIDWithAPhotoTheLibraryRefuses) {
  insert("resident");
  // The all-zero photo makes AnalysisID return -1 and print its open-file message.
  module().card->photo.assign(1024, 0x00);  // not a packed photo the stand-in knows
  // A bitmap left from an earlier card is not taken for this card's photo.
  { std::ofstream("libwlt1.bmp", std::ios::binary) << "BM-an-old-photo"; }
  auto info = analyse();
  EXPECT_EQ(rc_, -1);
  EXPECT_EQ(out_, "imagePath = ./libwlt1.bmp\nfile open file\n");
  EXPECT_STREQ(info->name, "李明华") << "the text was decoded";
  EXPECT_EQ(info->Photo[0], 0);
}

}  // namespace
