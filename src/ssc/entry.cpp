// Social security card entry points of the standard read: the record text
// (iReadCardBas, which opens the reader itself), separate fields (readTSi),
// JSON (readTSiWeb) and the field extractor GetMsg.
#include <cstring>
#include <utility>

#include "ssc/ssc.h"

namespace korvan::ssc {

namespace {

// Messages of R2 and R8 by the interface the search took: a leading "?"
// marks the interface tried second, and R8 on the contactless interface
// when the contactless card was looked for first.
struct PathMessages {
  int type;
  Iface iface;
  const char* r2;
  const char* r8;
};
constexpr PathMessages kPaths[] = {
    {1, Iface::Contact, "指令执行错误05", "指令执行错误06"},
    {2, Iface::Contactless, "指令执行错误05", "指令执行错误06"},
    {3, Iface::Contact, "指令执行错误05", "指令执行错误06"},
    {3, Iface::Contactless, "?指令执行错误05", "?指令执行错误06"},
    {4, Iface::Contact, "?指令执行错误05", "?指令执行错误06"},
    {4, Iface::Contactless, "指令执行错误05", "?指令执行错误06"},
};

const PathMessages& path_messages(int type, Iface iface) {
  for (const auto& p : kPaths)
    if (p.type == type && p.iface == iface) return p;
  return kPaths[0];
}

constexpr char kNoCard[] = "无卡";

// The standard read on an open reader: find the card by `type`, read it,
// add the reader's serial number; the record text in `record`.
Stop standard_read(long handle, int type, std::string& record) {
  auto found = find_card(handle, type);
  if (!found) return Failure{-2, kNoCard};
  Session s(handle, found->iface);
  s.take_reset(found->reset);
  const PathMessages& m = path_messages(type, found->iface);
  bool alternative = false;
  if (auto f = read_card(s, standard_plan(found->iface, m.r2, m.r8), &alternative)) return f;
  if (alternative) {
    record = alternative_record(s.record);
    return std::nullopt;
  }
  if (s.record[kAreaCode].empty()) return Failure{-2, kNoCard};
  s.record[kPsamCode] = serial_number(handle);
  record = card_record(s.record);
  return std::nullopt;
}

// readTSi on the contact interface: the whole ATR is the reset information,
// and the authentication reports its failures in its own way.
AuthPlan contact_field_auth() {
  AuthPlan a;
  a.t1 = {Test::Negative, {-1, "PSAM卡复位失败"}};
  a.t2 = {Test::NonZero, {-2, "PSAM卡不支持SM4算法或SSSE算法"}};
  a.t10_le = true;
  a.t12 = {Test::Negative, {kGoOn, nullptr, "0084-ERR"}};
  a.form_c_check = {Test::Refused, {-1, "BFDE-47-ERR", "BFDE-47-ERR"}};
  a.t15 = {Test::Negative, {kResultCode}};
  return a;
}

// Card text goes into JSON string values: a quotation mark or backslash is
// escaped so that no card changes the structure of the text (at most
// doubling a value). Card data holds neither and comes out unchanged.
std::string json_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The working record and its item buffers: 1024 and 100 bytes with their
// terminators.
constexpr std::size_t kWorkingRecord = 1023;
constexpr std::size_t kItemText = 99;

}  // namespace

}  // namespace korvan::ssc

using namespace korvan::ssc;

extern "C" KORVAN_API long iReadCardBas(int iType, char* pOutInfo) {
  return korvan::guarded<long>(KORVAN_E_LOCAL, [&]() -> long {
    korvan::OwnedReader reader;
    if (!reader.ok()) {
      korvan::put_text(pOutInfo, "读卡器连接错");
      return KORVAN_E_OPEN;
    }
    std::string record;
    if (auto f = standard_read(reader.handle(), iType, record)) {
      if (f->message) korvan::put_text(pOutInfo, f->message);
      return f->code;
    }
    korvan::put_text(pOutInfo, record);
    return 0;
  });
}

extern "C" KORVAN_API int readTSi(long ReaderHandle, char* pOutInfo, char* pAreaCode, char* pSsn, char* pCardno,
                                  char* pIcno, char* pName, char* pResetinfo, char* pVer, char* pDate, char* pTerm,
                                  char* pPsamno, char* pJsno) {
  return korvan::guarded<int>(KORVAN_E_LOCAL, [&]() -> int {
    if (ReaderHandle < 0) {
      korvan::put_text(pOutInfo, "打开端口失败");
      return -1;
    }
    Reset reset;
    std::optional<Session> s;
    ReadPlan plan;
    if (power_contact(ReaderHandle, reset) >= 0) {
      if (reset.length < 17) {
        korvan::put_text(pOutInfo, "fail");
        return -11;
      }
      s.emplace(ReaderHandle, Iface::Contact);
      s->take_whole_atr(reset);
      plan = standard_plan(Iface::Contact, "指令执行错误05", "指令执行错误06");
      plan.auth = contact_field_auth();
    } else {
      if (!activate_contactless(ReaderHandle, true, true, reset)) {
        korvan::put_text(pOutInfo, "无卡");
        return -2;
      }
      s.emplace(ReaderHandle, Iface::Contactless);
      s->take_reset(reset);
      plan = standard_plan(Iface::Contactless, "?指令执行错误05", "?指令执行错误06");
    }
    if (auto f = read_card(*s, plan)) {
      if (f->message) korvan::put_text(pOutInfo, f->message);
      return static_cast<int>(f->code);
    }
    const Record& r = s->record;
    const std::pair<char*, Item> outputs[] = {{pAreaCode, kAreaCode}, {pSsn, kSsn},   {pCardno, kCardNo},
                                              {pIcno, kIcNo},         {pName, kName}, {pResetinfo, kResetInfo},
                                              {pVer, kVer},           {pDate, kDate}, {pTerm, kTerm},
                                              {pPsamno, kPsamNo},     {pJsno, kJsNo}};
    for (const auto& [out, item] : outputs) korvan::put_text(out, r[item]);
    return 0;
  });
}

extern "C" KORVAN_API int readTSiWeb(long ReaderHandle, char* pOutInfo) {
  return korvan::guarded<int>(KORVAN_E_LOCAL, [&]() -> int {
    // The working record: the standard read's record on the caller's reader
    // (contact card first, then contactless), serial number included.
    std::string record;
    if (standard_read(ReaderHandle, 3, record)) return -1;
    const std::string_view working = std::string_view(record).substr(0, kWorkingRecord);
    // Each member is one field of the record, as GetMsg takes it out.
    static constexpr std::pair<const char*, int> kMembers[] = {
        {"areacode", 1},  {"jsno", 12}, {"ssn", 2},  {"cardno", 3}, {"icno", 4},    {"name", 5},
        {"resetinfo", 6}, {"ver", 7},   {"date", 8}, {"term", 9},   {"psamno", 10}, {"psamcode", 11}};
    std::string json = R"({"bizcode":"3001","recode":"0","reinfo":"成功","body":{"iccardinfo":{)";
    const char* sep = "";
    for (const auto& [key, n] : kMembers) {
      json += sep;
      json += '"';
      json += key;
      json += R"(":")";
      json += json_value(field(working, n).substr(0, kItemText));
      json += '"';
      sep = ",";
    }
    json += "}}}";
    korvan::put_text(pOutInfo, json);
    return 0;
  });
}

extern "C" KORVAN_API int GetMsg(char* ibuf, int ofset, char* obuf) {
  return korvan::guarded<int>(0, [&] {
    if (ibuf == nullptr || obuf == nullptr) return 0;
    // The record text ends at its terminator; no record is longer than 1024 bytes.
    const std::string_view record(ibuf, strnlen(ibuf, 1024));
    const std::string_view f = field(record, ofset);
    if (!f.empty()) std::memcpy(obuf, f.data(), f.size());
    return 0;
  });
}
