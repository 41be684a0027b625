// Narrower social security reads on an open reader: the eight-field contact
// record without the PSAM (ReadSiCard, readTSi44), the diagnostic read with
// the terminal authentication (readTSi22), the card number alone
// (iReadSiCardNo) and the contactless activation check (PICC_Si). Each is a
// table of steps with its own checks, codes and texts.
#include <algorithm>
#include <utility>

#include "contactless/picc.h"
#include "ssc/ssc.h"

namespace korvan::ssc {

namespace {

using namespace steps;

// ---------------------------------------------------------------- steps of their own

// Record 01 as the eight-field reads take it: the identification code is
// everything between the tag and length and the status word.
const Step kSiRecord01{Target::Card, Form::Hex, "00b2010412", [](Session& s, long) {
                         const std::string hex = s.text(0, Session::kBufferSize);
                         s.record[kAreaCode] = s.text(4, 6);
                         // Items live in 100-byte buffers.
                         s.record[kIcNo] =
                             hex.size() > 8 ? hex.substr(4, std::min<std::size_t>(hex.size() - 8, 99)) : std::string();
                       }};
const Step kSiCardNo{Target::Card, Form::Raw, "00b207040B", [](Session& s, long) { s.record[kCardNo] = s.text(2, 9); }};
const Step kSiVer{Target::Card, Form::Raw, "00b2030406", [](Session& s, long) { s.record[kVer] = s.text(2, 4); }};
const Step kSiDate{Target::Card, Form::Hex, "00b2050406", [](Session& s, long) { s.record[kDate] = s.text(4, 8); }};
// A validity of FFFFFFFF is no date.
const Step kSiTerm{Target::Card, Form::Hex, "00b2060406", [](Session& s, long) {
                     s.record[kTerm] = s.text(4, 8);
                     if (s.record[kTerm] == "FFFFFFFF") s.record[kTerm].clear();
                   }};
const Step kSiSsn{Target::Card, Form::Raw, "00b2010414", [](Session& s, long) { s.record[kSsn] = s.text(2, 18); }};

const Step kMasterLower{Target::Card, Form::Hex, "00a404000f7378312e73682ec9e7bbe1b1a3d5cf"};
const Step kEf05Lower{Target::Card, Form::Hex, "00a4020002ef05"};
const Step kEf06ById{Target::Card, Form::Hex, "00a4000002ef06"};
const Step kVerLe4{Target::Card, Form::Raw, "00b2030404", [](Session& s, long) { s.record[kVer] = s.text(2, 4); }};
// EF06 record 04: 01 or "1" is male.
const Step kRecord04{Target::Card, Form::Raw, "00b2040403", [](Session& s, long) {
                       const std::uint8_t b = s.bytes()[2];
                       s.record[kSex] = b == 0x01 || b == '1' ? "男" : "女";
                     }};

constexpr Test kHexTest = Test::NonZero;
constexpr Test kRawTest = Test::Negative;
constexpr char kMasterFailed[] = "00a404000f7378312e73682ec9e7bbe1b1a3d5cf失败\r";

// ---------------------------------------------------------------- ReadSiCard

// Steps 2 to 11: hex forms fail on any non-zero result, byte forms on a
// negative one; the failing command (or a marker) is the message.
const Row kSiRows[] = {
    {&kSelectApp, {kHexTest, {-2, "00A404000F7378312E73682EC9E7BBE1B1A3D5CF", "MF失败"}}},
    {&kSelectEf05, {kHexTest, {-3, "00A4020002EF05", "EF05失败"}}},
    {&kSiRecord01, {kHexTest, {-4, "EF05 00b2010412"}}},
    {&kSiCardNo, {kRawTest, {-5, "EF05 00b207040B"}}},
    {&kSiVer, {kRawTest, {-6, "EF05 00b2030406"}}},
    {&kSiDate, {kHexTest, {-7, "EF05 00b2050406"}}},
    {&kSiTerm, {kHexTest, {-8, "EF05 00b2060406"}}},
    {&kSelectEf06, {kHexTest, {-9, "00A4020002EF06", "EF06失败"}}},
    {&kSiSsn, {kRawTest, {-10, "EF06 00b2010414"}}},
    {&kRecord02, {kHexTest, {-11, "EF06  00b2020420"}}},
};

std::string eight_fields(const Record& r) {
  return join(r, {kAreaCode, kSsn, kCardNo, kIcNo, kName, kVer, kDate, kTerm});
}

// ---------------------------------------------------------------- readTSi44

const Row k44Rows[] = {
    {&kMasterLower, {Test::Negative, {10002, nullptr, kMasterFailed}}, "打开主目录"},
    {&kSelectEf05ById, {kHexTest, {10002, nullptr, "00a4000002ef05失败"}}, "EF05"},
    {&kVerLe4, {kRawTest, {10002, nullptr, "00b2030404失败"}}, "EF05"},
    {&kRecord01ById, {kHexTest, {10002, nullptr, "00b2010012失败"}}},
};

// ---------------------------------------------------------------- readTSi22

const Row k22Identity[] = {
    {&kMasterLower, {Test::Negative, {10002, nullptr, kMasterFailed}}},
    {&kEf05Lower, {kHexTest, {10002, nullptr, "00a4000002ef05失败"}}},
    {&kVerLe4, {kRawTest, {10002, nullptr, "00b2030404失败"}}},
    {&kRecord01ById, {kHexTest, {10002, nullptr, "00b2010012失败"}}},
};
const Row k22Personal[] = {
    {&kEf05Lower, {kHexTest, {10004, nullptr, "00a4000002ef05失败"}}, "EF05"},
    {&kRecord07, {kRawTest, {10004, nullptr, "00b207000b失败"}}, "00b207000b"},
    {&kEf06ById, {kHexTest, {10004, nullptr, "00a4000002ef06失败"}}, "EF06"},
    {&kRecord08, {kRawTest, {10004, nullptr, "00b2080014失败"}}, "00b2080014"},
    {&kRecord02, {kRawTest, {9999}}, "00b2020420"},
    {&kRecord04, {kRawTest, {10004, nullptr, "00b2040403失败"}}, "00b2040403"},
};

// The authentication as a diagnostic: PSAM selects through the plain
// exchange and untested, no PSAM files, form B only, each exchange traced.
AuthPlan diagnostic_auth() {
  AuthPlan a;
  a.t1 = {Test::Negative, {10003, nullptr, "PSAM复位失败"}};
  a.select_via = Target::PsamPlain;
  a.t2 = {};
  a.t7 = {};
  a.psam_files = false;
  a.t9 = {Test::Negative, {-102, nullptr, "bfde ERR"}, "bfde re=%0d"};
  a.t13 = {Test::Negative, {-102, nullptr, "BFDE ERR"}, "BFDE re=%0d"};
  a.form_c = false;
  a.t14 = {Test::Negative, {-102, nullptr, "80fa ERR"}, "80fa re=%0d"};
  a.t15 = {Test::Negative, {-1}};
  a.refused = {-1, nullptr, "外部认证失败"};
  a.success = "0082成功";
  return a;
}

// ---------------------------------------------------------------- iReadSiCardNo

// The card status asked first, then the contact power-on; without a contact
// card the contactless one (no Type A setting).
const Search kContactThenContactless{{Iface::Contact, Status::Before}, Attempt{Iface::Contactless}};
// R1 and R2 by the interface the card answered on; R3 to R7 follow untested.
struct NumberChecks {
  Check r1, r2;
};
const NumberChecks kNumberContact{{Test::NonZero, {-1}}, {Test::Negative, {-1, "指令执行错误05"}}};
const NumberChecks kNumberContactless{{Test::NonZero, {-1, "取MF失败"}}, {Test::NonZero, {-1, "指令执行错误05"}}};

// ---------------------------------------------------------------- PICC_Si

int anticollision(long handle) {
  unsigned char uid[kUidMax] = {};
  return PICC_Reader_anticoll(handle, uid);
}
const std::pair<int (*)(long), const char*> kActivation[] = {
    {PICC_Reader_SetTypeA, "PICC_Reader_SetTypeA ERR"},
    {PICC_Reader_Request, "PICC_Reader_Request ERR"},
    {anticollision, "PICC_Reader_anticoll ERR"},
    {PICC_Reader_Select, "PICC_Reader_Select ERR"},
};

}  // namespace

}  // namespace korvan::ssc

using namespace korvan::ssc;

extern "C" KORVAN_API int ReadSiCard(long ReaderHandle, char* Data, char* Msg) {
  return korvan::guarded<int>(KORVAN_E_LOCAL, [&]() -> int {
    if (ReaderHandle < 0) {
      korvan::put_text(Msg, "打开串口失败");
      return static_cast<int>(ReaderHandle);
    }
    Reset reset;
    if (power_contact(ReaderHandle, reset) < 0) {
      print_line("复位失败");
      return -1;
    }
    Session s(ReaderHandle, Iface::Contact);
    if (auto f = s.run(kSiRows)) {
      if (f->message) korvan::put_text(Msg, f->message);
      return static_cast<int>(f->code);
    }
    korvan::put_text(Data, eight_fields(s.record));
    return 0;
  });
}

extern "C" KORVAN_API int readTSi44(long ReaderHandle, char* carddata) {
  return korvan::guarded<int>(KORVAN_E_LOCAL, [&]() -> int {
    Reset reset;
    if (power_contact(ReaderHandle, reset) < 0) {
      print_line("大卡复位失败");
      return 10001;
    }
    Session s(ReaderHandle, Iface::Contact);
    if (auto f = s.run(k44Rows)) return static_cast<int>(f->code);
    // Third-generation cards are read with the terminal authentication.
    if (s.record[kVer] == "3.00") return -100;
    if (auto f = s.run(std::span(kSiRows).subspan(1))) return static_cast<int>(f->code);
    korvan::put_text(carddata, eight_fields(s.record));
    return 0;
  });
}

extern "C" KORVAN_API int readTSi22(long ReaderHandle, char* carddata) {
  return korvan::guarded<int>(KORVAN_E_LOCAL, [&]() -> int {
    Reset reset;
    if (power_contact(ReaderHandle, reset) < 0 || reset.length < 8) {
      print_line("大卡复位失败");
      return 10001;
    }
    Session s(ReaderHandle, Iface::Contact);
    s.take_last8(reset);
    print_line(korvan::hex_upper(s.diversifier()).c_str());
    if (auto f = s.run(k22Identity)) return static_cast<int>(f->code);
    if (s.record[kVer] == "3.00")
      if (auto f = authenticate(s, diagnostic_auth())) return static_cast<int>(f->code);
    if (auto f = s.run(k22Personal)) return static_cast<int>(f->code);
    korvan::put_text(carddata, join(s.record, {kIcNo, kCardNo, kSsn, kName, kSex, kAreaCode}, false));
    return 0;
  });
}

extern "C" KORVAN_API long iReadSiCardNo(long ReaderHandle, char* pCardno) {
  return korvan::guarded<long>(KORVAN_E_LOCAL, [&]() -> long {
    if (ReaderHandle < 0) {
      korvan::put_text(pCardno, "读卡器连接错");
      return -11;
    }
    const auto found = find_card(ReaderHandle, kContactThenContactless);
    if (!found) {
      korvan::put_text(pCardno, "无卡");
      return -2;
    }
    Session s(ReaderHandle, found->iface);
    const NumberChecks& c = found->iface == Iface::Contact ? kNumberContact : kNumberContactless;
    Stop f = Session::judge(c.r1, s.send(kSelectApp));
    if (!f) f = s.run(identity_rows(c.r2));
    if (f) {
      if (f->message) korvan::put_text(pCardno, f->message);
      return f->code;
    }
    korvan::put_text(pCardno, s.record[kCardNo]);
    return 0;
  });
}

extern "C" KORVAN_API int PICC_Si(long ReaderHandle, const char*, char*, char*, char*, char*, char*, char*, char*,
                                  char*, unsigned char*, char* pErrMsg) {
  return korvan::guarded<int>(KORVAN_E_LOCAL, [&]() -> int {
    if (ReaderHandle < 0) {
      korvan::put_text(pErrMsg, "打开端口失败");
      return -1;
    }
    for (const auto& [step, failure] : kActivation)
      if (step(ReaderHandle) != 0) {
        korvan::put_text(pErrMsg, failure);
        return -2;
      }
    Reset answer;
    const int n = PICC_Reader_PowerOnTypeA(ReaderHandle, answer.bytes.data());
    if (n < 0) {
      korvan::put_text(pErrMsg, "社保卡复位失败");
      return -1;
    }
    const korvan::ByteView whole(answer.bytes.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 28));
    print_line(korvan::hex_upper(whole).c_str());
    print_line("ATR:");
    print_line(korvan::hex_upper(whole.last(std::min<std::size_t>(whole.size(), 8))).c_str());
    return 0;
  });
}
