// Identity-card entry points: the same card handed over as separate fields,
// one JSON text, one '|' or '^' record, or read once into IdInfo and fetched
// field by field.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "idcard/idcard.h"

namespace korvan::idcard {

namespace {

// Card text goes into the JSON as string values: quotes, backslashes and
// control characters are escaped so that no card can change the structure
// of the text. Real card text contains none of them and comes out unchanged.
std::string escaped(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

using Fragment = std::pair<std::string_view, std::string_view>;

std::string join(const std::vector<Fragment>& parts) {
  std::string out;
  for (const auto& [fragment, value] : parts) {
    out += fragment;
    out += escaped(value);
  }
  out += "\"}";
  return out;
}

std::unique_ptr<IDINFO> new_record() { return std::make_unique<IDINFO>(); }

}  // namespace

// The keys, their order and the blanks around them differ per card type;
// applications match these texts as they are.
std::string card_json(const IDINFO& i) {
  const std::string_view type = i.certType;
  if (type == "I") {
    return join({{R"({"enname":")", i.ENfullname},
                 {R"(","sex":")", i.sex},
                 {R"(", "cardno": ")", i.number},
                 {R"(","nation":")", i.Nationality},
                 {R"(","chname":")", i.name},
                 {R"(", "startdate": ")", i.signdate},
                 {R"(", "enddate": ")", i.validterm},
                 {R"(","birthday":")", i.birthday},
                 {R"(","certVersion":")", i.certVersion},
                 {R"(", "agency": ")", i.organs},
                 {R"(","type":")", i.certType}});
  }
  if (type == "Y") {
    return join({{R"({"chname":")", i.name},
                 {R"(","sex":")", i.sex},
                 {R"(","changetimes":")", i.signCount},
                 {R"(","birthday":")", i.birthday},
                 {R"(","enname":")", i.ENfullname},
                 {R"(", "cardno": ")", i.number},
                 {R"(", "startdate": ")", i.signdate},
                 {R"(", "enddate": ")", i.validterm},
                 {R"(","nation":")", i.Nationality},
                 {R"(", "relateditems": ")", i.organs},
                 {R"(","oldnum":")", i.passNu},
                 {R"(","type":")", i.certType}});
  }
  if (type == "J") {
    return join({{R"({"name":")", i.name},
                 {R"(","sex":")", i.sex},
                 {R"(","birthday":")", i.birthday},
                 {R"(","address":")", i.address},
                 {R"(", "cardno": ")", i.number},
                 {R"(", "agency": ")", i.organs},
                 {R"(", "startdate": ")", i.signdate},
                 {R"(", "enddate": ")", i.validterm},
                 {R"(","passportno":")", i.passNu},
                 {R"(", "signcount": ")", i.signCount},
                 {R"(","type":")", i.certType}});
  }
  return join({{R"({"name":")", i.name},
               {R"(","sex":")", i.sex},
               {R"(","nation":")", i.people},
               {R"(","birthday":")", i.birthday},
               {R"(","address":")", i.address},
               {R"(", "cardno": ")", i.number},
               {R"(", "agency": ")", i.organs},
               {R"(", "startdate": ")", i.signdate},
               {R"(", "enddate": ")", i.validterm},
               {R"(","type":")", " "}});
}

std::string error_json(std::string_view message) { return join({{R"({"error":")", message}}); }

}  // namespace korvan::idcard

using namespace korvan::idcard;

namespace {

// A field of IdInfo as a string, bounded by the field even when an
// application has overwritten its terminator.
template <std::size_t N, class C>
void copy_field(char* dst, const C (&field)[N]) {
  const char* src = reinterpret_cast<const char*>(field);
  put_text(dst, std::string_view(src, strnlen(src, N - 1)));
}

// Largest JSON text: every card character escaped to six bytes stays far
// below this; the header promises callers this size.
constexpr std::size_t kJsonCap = 2048;

}  // namespace

extern "C" KORVAN_API int PICC_Reader_ReadIDMsg(long pReaderHandle, const char* /*pBmpFile*/, char* pName,
                                                char* pSex, char* pNation, char* pBirth, char* pAddress,
                                                char* pCertNo, char* pDepartment, char* pExpire,
                                                unsigned char* wltData, char* pErrMsg) {
  // No handle check of its own: with a handle that is not open the find
  // command cannot go out, which reads as no card.
  return korvan::guarded(KORVAN_E_LOCAL, [&] {
    CardBlock block;
    if (int rc = read_failure(read_card(pReaderHandle, block), pErrMsg, kRecordReadCodes); rc != 0) return rc;
    std::array<unsigned char, kTextSize> text{};
    std::copy(block.text().begin(), block.text().end(), text.begin());
    auto low_bytes = [&](std::size_t offset, std::size_t count, char* out) {
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>(text[offset + 2 * i]);
    };
    // Three bytes per character and a terminator.
    auto three_byte_text = [&](std::size_t offset, std::size_t length, char* out, bool cut) {
      std::array<unsigned char, 3 * 35 + 1> buf{};
      UnicodeToAnsihc(text.data() + offset, buf.data(), 0, static_cast<int>(length));
      std::string_view s(reinterpret_cast<const char*>(buf.data()));
      if (cut) s = cut_at_space(s);
      put_text(out, s);
    };

    three_byte_text(0, 30, pName, true);
    put_text(pSex, sex_name(static_cast<char>(text[30])));
    const char code[3] = {static_cast<char>(text[32]), static_cast<char>(text[34]), '\0'};
    put_text(pNation, ethnic_name(std::atoi(code)));
    low_bytes(36, 8, pBirth);
    three_byte_text(52, 70, pAddress, false);
    low_bytes(122, 18, pCertNo);
    three_byte_text(158, 30, pDepartment, false);
    low_bytes(204, 8, pExpire);
    std::copy(block.photo().begin(), block.photo().end(), wltData);
    return 0;
  });
}

extern "C" KORVAN_API int readSFZWeb(long ReaderHandle, char* pCertType, char* pName, char* pSex, char* pNation,
                                     char* pBirthday, char* pAddress, char* pCardno, char* pAgency,
                                     char* pSigndate, char* pVaildterm, char* pENfullname, char* pNationality,
                                     char* pCertVersion, char* pPassNu, char* pSignCount) {
  return korvan::guarded(KORVAN_E_LOCAL, [&] {
    auto info = new_record();
    char err[512] = {};
    if (int rc = readIDCard(ReaderHandle, info.get(), err); rc != 0) return rc;
    put_text(pCertType, info->certType);
    put_text(pENfullname, info->ENfullname);
    put_text(pName, info->name);
    put_text(pSex, info->sex);
    put_text(pNation, info->people);
    put_text(pBirthday, info->birthday);
    put_text(pAddress, info->address);
    put_text(pCardno, info->number);
    put_text(pAgency, info->organs);
    put_text(pSigndate, info->signdate);
    put_text(pVaildterm, info->validterm);
    put_text(pNationality, info->Nationality);
    put_text(pCertVersion, info->certVersion);
    put_text(pPassNu, info->passNu);
    put_text(pSignCount, info->signCount);
    return 0;
  });
}

extern "C" KORVAN_API int readSFZWeb1(long ReaderHandle, char* Webjson) {
  return korvan::guarded(KORVAN_E_LOCAL, [&] {
    auto info = new_record();
    char err[512] = {};
    const int rc = readIDCard(ReaderHandle, info.get(), err);
    std::string text = rc != 0 ? error_json(err) : card_json(*info);
    // Cannot happen with the record's field sizes; keeps the promise anyway.
    if (text.size() >= kJsonCap) text.resize(kJsonCap - 1);
    put_text(Webjson, text);
    return rc;
  });
}

extern "C" KORVAN_API long iReadIdentityCard(char* pOutInfo, char* pErrMsg) {
  return korvan::guarded(long{KORVAN_E_LOCAL}, [&]() -> long {
    korvan::OwnedReader reader;
    if (!reader.ok()) {
      put_text(pErrMsg, "读卡器连接错");
      return KORVAN_E_OPEN;
    }
    auto info = new_record();
    char err[512] = {};
    if (int rc = readIDCard(reader.handle(), info.get(), err); rc != 0) {
      put_text(pErrMsg, "无卡");
      return rc;
    }
    std::string out;
    for (const char* field : {info->name, info->sex, info->people, info->birthday, info->address, info->number,
                              info->organs, info->signdate, info->validterm}) {
      out += field;
      out += '|';
    }
    put_text(pOutInfo, out);
    return 0;
  });
}

extern "C" KORVAN_API int iReadSFZ(char* Dest) {
  return korvan::guarded(KORVAN_E_LOCAL, [&] {
    korvan::OwnedReader reader;
    if (!reader.ok()) {
      put_text(Dest, "读卡器连接失败");
      return KORVAN_E_OPEN;
    }
    auto info = new_record();
    char err[512] = {};
    if (readIDCard(reader.handle(), info.get(), err) != 0) {
      put_text(Dest, err);
      return -2;
    }
    std::string out;
    auto item = [&](const char* s) {
      out += s;
      out += '^';
    };
    item(info->number);
    item(info->name);
    item(info->certType);
    item(info->sex);
    item(info->people);
    item(info->birthday);
    item(info->address);
    item(info->organs);
    out += info->signdate;  // start and end of validity form one field
    item(info->validterm);
    item(info->BaseData);
    item(info->ENfullname);
    item(info->passNu);
    item(info->Nationality);
    put_text(Dest, out);
    return 0;
  });
}

extern "C" KORVAN_API int OpenDevice(int /*Port*/, char* /*pszError*/) {
  return korvan::guarded(0, [] { return 0; });
}
extern "C" KORVAN_API int CloseDevice(char* /*pszError*/) {
  return korvan::guarded(0, [] { return 0; });
}
extern "C" KORVAN_API int getDeviceStatus(char* /*pszMsg*/) {
  return korvan::guarded(0, [] { return 0; });
}

// The second interface has no reader handle: readCard opens the reader,
// reads the card into the block layout AnalysisID decodes (header, text,
// photo, fingerprints) and closes the reader again. The module read carries
// no fingerprint block, so the card counts as one without fingerprints.
extern "C" KORVAN_API int readCard(char* pszMsg) {
  return korvan::guarded(KORVAN_ID_READCARD_FAILED, [&] {
    // A failed read must not leave the previous card to be fetched.
    std::memset(&IdInfo, 0, sizeof IdInfo);
    korvan::OwnedReader reader;
    CardBlock block;
    if (!reader.ok() || read_card(reader.handle(), block) != ReadOutcome::Ok) {
      put_text(pszMsg, "read card failed");
      return KORVAN_ID_READCARD_FAILED;
    }
    std::vector<unsigned char> analysis(kAnalysisSize, 0);
    std::copy(block.text().begin(), block.text().end(), analysis.begin() + kAnalysisTextAt);
    std::copy(block.photo().begin(), block.photo().end(), analysis.begin() + kAnalysisPhotoAt);
    char msg[512] = {};
    if (AnalysisID(analysis.data(), &IdInfo, msg) != 0) {
      put_text(pszMsg, "analysis ID failed");
      return KORVAN_ID_READCARD_FAILED;
    }
    IdInfo.nisFig = 0;
    put_text(pszMsg, "read card success");
    return KORVAN_ID_READCARD_OK;
  });
}

extern "C" KORVAN_API int GetCardInfo(int index, char* value, char* pszError) {
  // 0 for every index, whatever happens.
  return korvan::guarded(0, [&] {
    const IDINFO& i = IdInfo;
    switch (index) {
      case 0: copy_field(value, i.name); break;
      case 1: copy_field(value, i.sex); break;
      case 2: copy_field(value, i.people); break;
      case 3: copy_field(value, i.birthday); break;
      case 4: copy_field(value, i.address); break;
      case 5: copy_field(value, i.number); break;
      case 6: copy_field(value, i.organs); break;
      case 7: copy_field(value, i.signdate); break;
      case 8: copy_field(value, i.validterm); break;
      case 9: value[0] = '\0'; break;
      case 11:
        // A complete Base64 text or nothing: a text that has lost its
        // terminator (an application wrote over the record) is no photo.
        if (std::memchr(i.Photo, 0, sizeof i.Photo) != nullptr) copy_field(value, i.Photo);
        else value[0] = '\0';
        break;
      case 100: copy_field(value, i.ENfullname); break;
      case 102: copy_field(value, i.Nationality); break;
      case 112: copy_field(value, i.certType); break;
      case 113: copy_field(value, i.certVersion); break;
      case 114:
        if (i.nisFig == 1) {
          std::memcpy(value, i.figData, kFigSize);
        } else {
          value[0] = '\0';
          put_text(pszError, "此身份证无指纹信息");
        }
        break;
      case 115: copy_field(value, g_chSAM); break;
      case 116: copy_field(value, i.passNu); break;
      case 117: copy_field(value, i.signCount); break;
      case 151: put_text(value, "0000000000000000"); break;
      default: break;
    }
    return 0;
  });
}
