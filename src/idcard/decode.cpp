// Identity record decoding: the card's 256-byte text block (UCS-2
// little-endian, fixed-width fields padded with spaces) in one of four
// layouts, told apart by the type character at offset 248.
//
// Every field is converted on its own into a scratch buffer sized for the
// worst case (three UTF-8 bytes per UCS-2 unit) and stored into its record
// field cut at a character boundary, so no card text, however long or odd,
// can write past a field.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "idcard/idcard.h"

extern "C" {
KORVAN_API IDINFO IdInfo = {};
KORVAN_API unsigned char g_chSAM[128] = {};
KORVAN_API int g_nIs0501 = 0;
KORVAN_API char imagePath[256] = "./libwlt1.bmp";
}

namespace korvan::idcard {

namespace {

// The widest field is the 120-byte English name of "I" cards.
constexpr std::size_t kMaxFieldUnits = 60;
constexpr std::size_t kTypeAt = 248;

constexpr const char* kEthnic[] = {
    "",         "汉",   "蒙古", "回",   "藏",   "维吾尔", "苗",     "彝",   "壮",   "布依",   "朝鲜",
    "满",       "侗",   "瑶",   "白",   "土家", "哈尼",   "哈萨克", "傣",   "黎",   "傈僳",   "佤",
    "畲",       "高山", "拉祜", "水",   "东乡", "纳西",   "景颇",   "柯尔克孜", "土", "达斡尔", "仫佬",
    "羌",       "布朗", "撒拉", "毛南", "仡佬", "锡伯",   "阿昌",   "普米", "塔吉克", "怒", "乌孜别克",
    "俄罗斯",   "鄂温克", "德昂", "保安", "裕固", "京",   "塔塔尔", "独龙", "鄂伦春", "赫哲", "门巴",
    "珞巴",     "基诺",
};
static_assert(std::size(kEthnic) == 57);

// Former card number of "Y" cards: 14 characters and a check digit.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string_view slice(std::string_view s, std::size_t from, std::size_t count) {
  if (from >= s.size()) return {};
  return s.substr(from, count);
}

}  // namespace

std::string field_text(ByteView text, std::size_t offset, std::size_t length) {
  // Units of the field and a zero unit after them, as the converter expects.
  std::array<UTF16, kMaxFieldUnits + 1> units{};
  const std::size_t n = std::min(length / 2, kMaxFieldUnits);
  for (std::size_t i = 0; i < n && offset + 2 * i + 1 < text.size(); ++i)
    units[i] = static_cast<UTF16>(text[offset + 2 * i] | (text[offset + 2 * i + 1] << 8));
  // Three bytes per unit is the most UTF-8 needs (a surrogate pair, two
  // units, takes four); one more byte keeps the text terminated.
  std::array<UTF8, 3 * kMaxFieldUnits + 1> out{};
  Utf16_To_Utf8(units.data(), out.data(), out.size() - 1, strictConversion);
  return std::string(reinterpret_cast<const char*>(out.data()));
}

std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  // Back off over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void store(char* dst, std::size_t cap, std::string_view s) {
  if (cap == 0) return;
  put_text(dst, utf8_prefix(s, cap - 1));
}

std::string_view cut_at_space(std::string_view s) {
  std::size_t sp = s.find(' ');
  return sp == std::string_view::npos ? s : s.substr(0, sp);
}

const char* ethnic_name(int code) { return code >= 1 && code <= 56 ? kEthnic[code] : ""; }

const char* sex_name(char first) {
  if (first == '1') return "男";
  if (first == '2') return "女";
  return "其他";
}

std::string former_number(std::string_view nationality, std::string_view number, std::string_view organs) {
  std::string s;
  s += slice(nationality, 0, 3);
  s += slice(number, 1, 2);
  s += slice(organs, 0, 2);
  s += slice(number, 8, 6);
  s += slice(organs, 2, 2);
  // A short text (a malformed card) has no place for the check digit.
  if (s.size() < 14) return s;
  s.resize(14);
  static constexpr int kWeights[] = {7, 3, 1};
  int sum = 0;
  for (std::size_t i = 0; i < 14; ++i) {
    std::size_t v = kAlphabet.find(s[i]);
    if (v != std::string_view::npos) sum += kWeights[i % 3] * static_cast<int>(v);
  }
  s += kAlphabet[static_cast<std::size_t>(sum % 10)];
  return s;
}

void decode_text(ByteView text, IDINFO& info, Decoder d) {
  auto f = [&](std::size_t offset, std::size_t length) { return field_text(text, offset, length); };
  const bool analysis = d == Decoder::Analysis;
  // The record decoder keeps dates and numbers as converted; the block
  // decoder keeps a fixed number of bytes of them.
  auto fixed = [&](const std::string& s, std::size_t bytes) -> std::string_view {
    return analysis ? utf8_prefix(s, bytes) : std::string_view(s);
  };
  auto sex = [&](std::size_t offset) {
    std::string s = f(offset, 2);
    store(info.sex, sex_name(s.empty() ? '\0' : s[0]));
  };

  // The type field holds one character (a resident card has whatever its
  // new-address field holds there); it is kept whole.
  const std::string type = f(kTypeAt, 2);
  store(info.certType, type);

  if (type == "I") {
    store(info.ENfullname, cut_at_space(f(0, 120)));
    sex(120);
    store(info.number, f(122, 30));
    store(info.Nationality, f(152, 6));
    store(info.name, cut_at_space(f(158, 30)));
    store(info.signdate, f(188, 16));
    store(info.validterm, f(204, 16));
    store(info.birthday, f(220, 16));
    store(info.certVersion, f(236, 4));
    store(info.organs, f(240, 8));
  } else if (type == "Y") {
    store(info.name, cut_at_space(f(0, 30)));
    sex(30);
    store(info.signCount, f(32, 4));
    store(info.birthday, f(36, 16));
    // The English name continues after the validity dates; the whole name
    // is kept as far as the field holds it.
    store(info.ENfullname, f(52, 70) + f(220, 22));
    store(info.number, f(122, 36));
    store(info.signdate, f(188, 16));
    store(info.validterm, f(204, 16));
    store(info.Nationality, f(242, 6));
    store(info.organs, f(250, 6));
    if (info.organs[0] != '\0') store(info.passNu, former_number(info.Nationality, info.number, info.organs));
  } else if (type == "J") {
    store(info.name, cut_at_space(f(0, 30)));
    sex(30);
    store(info.birthday, fixed(f(36, 16), 8));
    store(info.address, f(52, 70));
    store(info.number, fixed(f(122, 36), 18));
    store(info.organs, f(158, 30));
    store(info.signdate, f(188, 16));
    store(info.validterm, f(204, 16));
    store(info.passNu, f(220, 18));
    store(info.signCount, f(238, 4));
  } else {
    store(info.name, cut_at_space(f(0, 30)));
    sex(30);
    store(info.people, ethnic_name(std::atoi(f(32, 4).c_str())));
    store(info.birthday, fixed(f(36, 16), 8));
    store(info.address, f(52, 70));
    store(info.number, fixed(f(122, 36), 18));
    store(info.organs, f(158, 30));
    store(info.signdate, fixed(f(188, 16), 8));
    const std::string end = f(204, 16);
    store(info.validterm, analysis ? utf8_prefix(end, 8) : cut_at_space(end));
  }
}

}  // namespace korvan::idcard

using namespace korvan::idcard;

namespace {
constexpr char kModuleBitmap[] = "./libwlt1.bmp";
}

extern "C" KORVAN_API int readIDCard(long ReaderHandle, IDINFO* pIdInfo, char* pszError) {
  return korvan::guarded(KORVAN_E_LOCAL, [&] {
    std::memset(pIdInfo, 0, sizeof *pIdInfo);
    if (korvan::bad_handle(ReaderHandle)) {
      put_text(pszError, "读卡器连接错");
      return KORVAN_ID_BAD_HANDLE;
    }
    CardBlock block;
    if (int rc = read_failure(read_card(ReaderHandle, block), pszError, kRecordReadCodes); rc != 0) return rc;
    decode_text(block.text(), *pIdInfo, Decoder::Module);

    std::array<std::uint8_t, kPhotoSize> packed{};
    std::copy(block.photo().begin(), block.photo().end(), packed.begin());
    if (char* b64 = base64_encode1(packed.data(), static_cast<int>(packed.size()))) {
      store(pIdInfo->BaseData, b64);
      std::free(b64);
    }
    writePhoto_dyna(packed.data(), nullptr, kModuleBitmap);
    return 0;
  });
}

extern "C" KORVAN_API int AnalysisID(unsigned char* Response1, IDINFO* pIdInfo, char* /*chErrorMsg*/) {
  return korvan::guarded(KORVAN_E_LOCAL, [&] {
    std::memset(pIdInfo, 0, sizeof *pIdInfo);
    decode_text(korvan::ByteView(Response1 + kAnalysisTextAt, kTextSize), *pIdInfo, Decoder::Analysis);

    // imagePath is the caller's to set; it may lack a terminator.
    const std::string path(imagePath, strnlen(imagePath, sizeof imagePath));
    // The file at imagePath is where the whole photo is handed over: a file
    // left from an earlier card must not be taken for this card's photo
    // when expansion fails.
    std::remove(path.c_str());
    writePhoto_dyna(Response1 + kAnalysisPhotoAt, nullptr, path.c_str());
    std::memcpy(pIdInfo->figData, Response1 + kAnalysisFigAt, kFigSize);

    std::printf("imagePath = %s\n", path.c_str());
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) {
      std::puts("file open file");
      return -1;
    }
    auto fail = [&](const char* why) {
      std::fclose(fp);
      std::remove(path.c_str());
      std::puts(why);
      return -1;
    };
    if (std::fseek(fp, 0, SEEK_END) != 0) return fail("file read failed");
    const long size = std::ftell(fp);
    std::fseek(fp, 0, SEEK_SET);
    // The photo library writes at most kBmpMax bytes.
    if (size <= 0 || static_cast<std::size_t>(size) > kBmpMax) return fail("file read failed");
    std::vector<unsigned char> data;
    try {
      data.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      return fail("malloc failed");
    }
    if (std::fread(data.data(), 1, data.size(), fp) != data.size()) return fail("file read failed");
    std::fclose(fp);

    // Photo holds the Base64 text only when the whole text and its
    // terminator fit (a file of at most 765 bytes); a cut text would be no
    // photo at all, so a larger file leaves the field empty and the file at
    // imagePath stays as the photo.
    const std::size_t text_len = base64_text_length(data.size());
    std::printf("base64 str length:%d\n", static_cast<int>(text_len));
    if (text_len < sizeof pIdInfo->Photo)
      base64_encode(data.data(), reinterpret_cast<char*>(pIdInfo->Photo), static_cast<int>(data.size()));
    std::remove("./zp.bmp");
    return 0;
  });
}
