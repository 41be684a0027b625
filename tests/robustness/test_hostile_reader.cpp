// A hostile reader: every GET_REPORT answers reproducible random reports
// (mostly well-formed headers with random markers, statuses, lengths and
// data), or transfers fail at random points. Every contact-card and
// identity-card function is called with outputs of exactly the size the
// header promises is enough; whatever the replies announce, nothing may be
// written past them (the sanitizer build watches), every call must end,
// results stay among the documented codes, and the self-contained entry
// points close what they open, even when opening or closing fails.
#include <libusb.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cards/idcard.h"
#include "modules/contactless.h"
#include "robust.h"

namespace {

using robust::Bytes;
using robust::one_of;
using robust::Out;
using robust::refused_sw;
using robust::timed;

constexpr std::uint64_t kSeeds = 300;

class HostileReaderSweep : public robust::Sweep {
 protected:
  void SetUp() override {
    Sweep::SetUp();
    // The contactless members reach the RF field's exchange; with no card
    // activated there the firmware answers every block with an error, so a
    // random "waiting-time extension" the library answers is not taken for
    // a protocol fault of the library.
    ksim::rf_field(reader()).clear();
  }
};

bool is_hex_upper(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Hex forms: 0 with an even-length upper-case hex text ending in an
// accepted status word (5,000 characters are enough), or a failure with the
// output untouched.
void check_hex_form(const char* name, long rc, const Out<char>& out, std::initializer_list<long> failures) {
  if (rc == 0) {
    const std::size_t n = out.text_len();
    ASSERT_LT(n, out.size()) << name;
    const std::string_view text(out.get(), n);
    EXPECT_GE(n, 4u) << name;
    EXPECT_EQ(n % 2, 0u) << name;
    EXPECT_TRUE(is_hex_upper(text)) << name << " " << text;
    if (n >= 4) {
      const std::string_view sw1 = text.substr(n - 4, 2);
      EXPECT_TRUE(sw1 == "90" || sw1 == "61") << name << " " << text;
    }
    EXPECT_TRUE(out.untouched(n + 1)) << name;
  } else {
    EXPECT_TRUE(one_of(rc, failures) || refused_sw(rc)) << name << " " << rc;
    EXPECT_TRUE(out.untouched()) << name << ": output written on failure (" << rc << ")";
  }
}

// Byte forms: the data length (at most 298) with nothing written past it,
// or a failure with the output untouched.
void check_raw_form(const char* name, long rc, const Out<char>& out, long failure) {
  if (rc >= 0 && rc <= 298) {
    EXPECT_TRUE(out.untouched(static_cast<std::size_t>(rc))) << name;
  } else {
    EXPECT_TRUE(rc == failure || refused_sw(rc)) << name << " " << rc;
    EXPECT_TRUE(out.untouched()) << name << ": output written on failure (" << rc << ")";
  }
}

// PIN forms: 0 accepted, 1..15 tries left, SW1 of another status word, 1000.
bool pin_result(long rc) {
  if (rc == 1000 || (rc >= 0 && rc <= 15)) return true;
  return rc >= 0 && rc <= 0xFF && robust::valid_sw1(static_cast<std::uint8_t>(rc)) && rc != 0x90;
}

// Power-on: the ATR length (at most 28, nothing written past it) or -1, -4,
// -15, -100.
void check_power_on(const char* name, long rc, const Out<>& atr) {
  if (rc >= 0) {
    EXPECT_LE(rc, 28) << name;
    EXPECT_TRUE(atr.untouched(static_cast<std::size_t>(rc))) << name;
  } else {
    EXPECT_TRUE(one_of(rc, {-1, -4, KORVAN_E_TRANSFER, KORVAN_E_HEADER})) << name << " " << rc;
  }
}

using Exchange = long (*)(long, unsigned char, long, unsigned char*, unsigned char*);

// One call of every contact-card function, outputs exactly as large as the
// header promises is enough, results among the documented codes.
void contact_round(long h) {
  Bytes select{0x00, 0xA4, 0x04, 0x00, 0x0E};
  for (char c : std::string_view("KORVAN.SAMPLE1")) select.push_back(static_cast<std::uint8_t>(c));
  Bytes update(5 + 255, 0x5A);  // a long APDU: report runs on the way out
  update[0] = 0x00, update[1] = 0xD6, update[4] = 0xFF;
  char hex_cmd[] = "00A404000E4B4F5256414E2E53414D504C4531";
  char short_cmd[] = "0084000008";
  char pin_cmd[] = "0020000003123456";
  const struct {
    const char* name;
    Exchange fn;
    unsigned char slot;
    std::vector<long> failures;
  } exchanges[] = {
      {"ICC_Reader_Application", ICC_Reader_Application, 0x01,
       {KORVAN_E_TRANSFER, KORVAN_E_BUSY_TIMEOUT, KORVAN_E_STATUS, KORVAN_E_HEADER}},
      {"ICC_Reader_Application82", ICC_Reader_Application82, 0x11,
       {KORVAN_E_TRANSFER, KORVAN_E_BUSY_TIMEOUT, KORVAN_E_STATUS, KORVAN_E_HEADER}},
      {"ICC_Reader_ApplicationBE", ICC_Reader_ApplicationBE, 0x22,
       {KORVAN_E_TRANSFER, KORVAN_E_STATUS, KORVAN_E_HEADER}},
  };

  // ---- power and status
  for (unsigned char slot : {0x01, 0x11, 0x21, 0x55}) {
    Out<> cold(28), warm(28);
    check_power_on("ICC_Reader_pre_PowerOn", timed([&] { return ICC_Reader_pre_PowerOn(h, slot, cold.get()); }),
                   cold);
    check_power_on("ICC_Reader_hot_PowerOn", timed([&] { return ICC_Reader_hot_PowerOn(h, slot, warm.get()); }),
                   warm);
  }
  EXPECT_TRUE(one_of(ICC_Reader_GetStatus(h, 0x01), {0, -2, -3, KORVAN_E_HEADER, KORVAN_E_TRANSFER}));
  const long off = ICC_Reader_PowerOff(h, 0x11);
  EXPECT_TRUE(off == -1 || off == KORVAN_E_TRANSFER || (off >= 0 && off <= 0xFF)) << off;
  EXPECT_EQ(ICC_SetCpuETU(h, 0x01, 0, 0x13), 0);

  // ---- the three exchanges, short and long APDUs, into 65,535 bytes
  for (const auto& x : exchanges) {
    for (Bytes* apdu : {&select, &update}) {
      Out<> resp(0xFFFF);
      const long rc =
          timed([&] { return x.fn(h, x.slot, static_cast<long>(apdu->size()), apdu->data(), resp.get()); });
      if (rc >= 0) {
        EXPECT_LE(rc, 0xFFFF) << x.name;
        EXPECT_TRUE(resp.untouched(static_cast<std::size_t>(rc))) << x.name << ": written past the length " << rc;
      } else {
        EXPECT_TRUE(one_of(rc, x.failures)) << x.name << " " << rc;
      }
    }
  }

  // ---- hex-string commands
  for (char* cmd : {hex_cmd, short_cmd}) {
    Out<char> a(5000), b(5000), c(5000), d(5000);
    check_hex_form("ExcuteICC", timed([&] { return ExcuteICC(h, cmd, a.get()); }), a,
                   {KORVAN_E_TRANSFER, KORVAN_E_BUSY_TIMEOUT, KORVAN_E_REPLY_TOO_LONG, KORVAN_E_STATUS,
                    KORVAN_E_HEADER, KORVAN_E_NO_SW, 1000});
    check_hex_form("ExcutePSAM", timed([&] { return ExcutePSAM(h, cmd, b.get()); }), b, {1001});
    check_hex_form("ExcuteICCPSAM", timed([&] { return ExcuteICCPSAM(h, cmd, c.get()); }), c, {1000});
    check_hex_form("PICCExcuteICC", timed([&] { return PICCExcuteICC(h, cmd, d.get()); }), d, {1000});
    Out<char> e(298), f(298), g(298);
    check_raw_form("ExcuteICCASC", timed([&] { return ExcuteICCASC(h, cmd, e.get()); }), e, -1002);
    check_raw_form("ExcuteICCPSAMASC", timed([&] { return ExcuteICCPSAMASC(h, cmd, f.get()); }), f, 1002);
    check_raw_form("PICCExcuteICCASC", timed([&] { return PICCExcuteICCASC(h, cmd, g.get()); }), g, 1002);
  }
  const long pin = timed([&] { return ExcuteICCPIN(h, pin_cmd); });
  EXPECT_TRUE(pin_result(pin)) << "ExcuteICCPIN " << pin;
  const long ppin = timed([&] { return PICCExcutePIN(h, pin_cmd); });
  EXPECT_TRUE(pin_result(ppin)) << "PICCExcutePIN " << ppin;
  EXPECT_EQ(flagLong, 0) << "no waiting-time extension answer left pending";

  // ---- serial-style calls on this connection
  rHandle = h;
  for (unsigned char type : {0, 1, 2, 0x13}) {
    Out<> atr(28);
    check_power_on("ResetCard", timed([&] { return static_cast<long>(ResetCard(type, atr.get())); }), atr);
  }
  Out<> data_in(255), data_out(3000), l_out(1), sw1(1), sw2(1);
  std::memset(data_in.get(), 0x11, data_in.size());
  for (unsigned char ins : {0x84, 0xD6}) {
    const int rc = timed([&] {
      return SendInAndOutAPDU(0, 0x00, ins, 0x00, 0x00, 0xFF, data_in.get(), 0, l_out.get(), data_out.get(),
                              sw1.get(), sw2.get());
    });
    EXPECT_TRUE(one_of(rc, {0, KORVAN_E_STATUS})) << "SendInAndOutAPDU " << rc;
  }
  rHandle = 0;
}

TEST_F(HostileReaderSweep, ContactFunctions) {
  long h = open_reader();
  ASSERT_GT(h, 0);
  robust::QuietStdout quiet;  // traces of the serial-style calls
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    chaos(seed);
    _bpps = (seed & 1) != 0;
    contact_round(h);
  }
  calm();
  EXPECT_EQ(ICC_Reader_Close(h), 0);
}

// Every text field of a record ends inside the field.
template <std::size_t N>
bool terminated(const char (&field)[N]) {
  return std::memchr(field, 0, N) != nullptr;
}
void expect_record_terminated(const IDINFO& i) {
  EXPECT_TRUE(terminated(i.name) && terminated(i.ENfullname) && terminated(i.sex) && terminated(i.people) &&
              terminated(i.address) && terminated(i.birthday) && terminated(i.signdate) &&
              terminated(i.validterm) && terminated(i.number) && terminated(i.organs) &&
              terminated(i.Nationality) && terminated(i.Other) && terminated(i.BaseData) &&
              terminated(i.passNu) && terminated(i.signCount) && terminated(i.certVersion) &&
              terminated(i.certType) && terminated(i.samNu));
}

// Output sizes of readSFZWeb: each as large as its record field.
struct WebOut {
  Out<char> certType{sizeof(IDINFO::certType)}, name{sizeof(IDINFO::name)}, sex{sizeof(IDINFO::sex)},
      nation{sizeof(IDINFO::people)}, birthday{sizeof(IDINFO::birthday)}, address{sizeof(IDINFO::address)},
      cardno{sizeof(IDINFO::number)}, agency{sizeof(IDINFO::organs)}, signdate{sizeof(IDINFO::signdate)},
      validterm{sizeof(IDINFO::validterm)}, enname{sizeof(IDINFO::ENfullname)},
      nationality{sizeof(IDINFO::Nationality)}, certVersion{sizeof(IDINFO::certVersion)},
      passNu{sizeof(IDINFO::passNu)}, signCount{sizeof(IDINFO::signCount)};
  std::vector<const Out<char>*> all() const {
    return {&certType, &name,     &sex,         &nation,      &birthday, &address, &cardno,    &agency,
            &signdate, &validterm, &enname, &nationality, &certVersion, &passNu, &signCount};
  }
  int read(long h) {
    return readSFZWeb(h, certType.get(), name.get(), sex.get(), nation.get(), birthday.get(), address.get(),
                      cardno.get(), agency.get(), signdate.get(), validterm.get(), enname.get(), nationality.get(),
                      certVersion.get(), passNu.get(), signCount.get());
  }
};

void check_web(int rc, const WebOut& w) {
  EXPECT_TRUE(one_of(rc, {0, KORVAN_ID_NO_CARD, KORVAN_ID_READ_FAILED})) << "readSFZWeb " << rc;
  for (const Out<char>* o : w.all()) {
    if (rc == 0)
      EXPECT_LT(o->text_len(), o->size());
    else
      EXPECT_TRUE(o->untouched()) << "readSFZWeb wrote on failure";
  }
}

void check_json(int rc, const Out<char>& json) {
  EXPECT_TRUE(one_of(rc, {0, KORVAN_ID_NO_CARD, KORVAN_ID_READ_FAILED})) << "readSFZWeb1 " << rc;
  const std::size_t n = json.text_len();
  ASSERT_LT(n, json.size());
  const std::string_view text(json.get(), n);
  EXPECT_EQ(text.substr(0, 2), "{\"") << text;
  EXPECT_EQ(text.substr(n >= 2 ? n - 2 : 0), "\"}") << text;
  if (rc != 0) {
    EXPECT_EQ(text.rfind("{\"error\":\"", 0), 0u) << text;
  }
}

// PICC_Reader_ReadIDMsg outputs: the sizes the header gives.
struct IdMsgOut {
  Out<char> name{46}, sex{7}, nation{13}, birth{8}, address{106}, certNo{18}, department{46}, expire{8};
  Out<> wlt{1024};
  Out<char> err{7};  // "无卡" and its terminator
  int read(long h) {
    return PICC_Reader_ReadIDMsg(h, "unused.bmp", name.get(), sex.get(), nation.get(), birth.get(), address.get(),
                                 certNo.get(), department.get(), expire.get(), wlt.get(), err.get());
  }
};

void check_id_msg(int rc, const IdMsgOut& o) {
  EXPECT_TRUE(one_of(rc, {0, KORVAN_ID_NO_CARD, KORVAN_ID_READ_FAILED})) << "PICC_Reader_ReadIDMsg " << rc;
  if (rc == 0) {
    for (const Out<char>* t : {&o.name, &o.sex, &o.nation, &o.address, &o.department})
      EXPECT_LT(t->text_len(), t->size());
    EXPECT_TRUE(o.err.untouched());
  } else if (rc == KORVAN_ID_NO_CARD) {
    EXPECT_STREQ(o.err.get(), "无卡");
  }
}

// One call of every identity-card function that takes a reader handle.
void idcard_round(long h) {
  EXPECT_TRUE(one_of(PICC_Reader_ID_Request(h), {0, -2, KORVAN_E_TRANSFER}));
  EXPECT_TRUE(one_of(PICC_Reader_ID_Select(h), {0, -2, KORVAN_E_TRANSFER}));
  {
    Out<> resp(KORVAN_ID_RESPONSE_SIZE);
    const long rc = timed([&] { return PICC_Reader_ID_Read(h, resp.get()); });
    // -100: a reply whose first report carries neither run marker.
    EXPECT_TRUE(one_of(rc, {0, KORVAN_E_TRANSFER, KORVAN_E_BUSY_TIMEOUT, KORVAN_E_STATUS, KORVAN_E_HEADER})) << rc;
  }
  {
    Out<char> gen(513), pic(2049);
    const long rc = timed([&] { return ReadIDMsgTest(h, gen.get(), pic.get()); });
    EXPECT_TRUE(one_of(rc, {0, -2, -4})) << "ReadIDMsgTest " << rc;
    if (rc == 0) {
      EXPECT_EQ(gen.text_len(), 512u);
      EXPECT_EQ(pic.text_len(), 2048u);
    }
  }
  {
    auto info = std::make_unique<IDINFO>();
    Out<char> err(19);
    const int rc = timed([&] { return readIDCard(h, info.get(), err.get()); });
    EXPECT_TRUE(one_of(rc, {0, KORVAN_ID_NO_CARD, KORVAN_ID_READ_FAILED})) << "readIDCard " << rc;
    expect_record_terminated(*info);
    if (rc == 0) {
      EXPECT_EQ(std::strlen(info->BaseData), 1368u);
      EXPECT_TRUE(err.untouched());
    }
  }
  {
    IdMsgOut o;
    check_id_msg(timed([&] { return o.read(h); }), o);
  }
  {
    WebOut w;
    check_web(timed([&] { return w.read(h); }), w);
  }
  {
    Out<char> json(2048);
    check_json(timed([&] { return readSFZWeb1(h, json.get()); }), json);
  }
}

TEST_F(HostileReaderSweep, IdentityCardFunctions) {
  long h = open_reader();
  ASSERT_GT(h, 0);
  robust::QuietStdout quiet;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    chaos(seed);
    idcard_round(h);
  }
  calm();
  EXPECT_EQ(ICC_Reader_Close(h), 0);
}

// Transfers that fail or move nothing at random points, in both directions,
// with the reader otherwise well-behaved: the same bounds and result sets.
TEST_F(HostileReaderSweep, FailingTransfers) {
  reader().ext<ksim::idcard::IdModule>().read_busy = 3;
  long h = open_reader();
  ASSERT_GT(h, 0);
  robust::QuietStdout quiet;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    robust::Rng rng(seed * 0x2545F4914F6CDD1Dull);
    // About one transfer in twelve fails, moves nothing or moves 7 bytes.
    auto arm = [&] {
      for (auto* q : {&dev().faults.set_results, &dev().faults.get_results}) {
        q->clear();
        for (int i = 0; i < 200; ++i)
          q->push_back(rng.below(12) == 0
                           ? rng.pick<int>({0, LIBUSB_ERROR_IO, LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_PIPE, 7})
                           : ksim::kPass);
      }
    };
    _bpps = (seed & 1) != 0;
    arm();
    contact_round(h);
    arm();
    idcard_round(h);
  }
  dev().faults.set_results.clear();
  dev().faults.get_results.clear();
  // A report of a run that never reached the reader leaves its firmware
  // joining the next command onto the broken message, and a failed read
  // leaves the rest of a reply unread: the firmware records both as the
  // injected fault's aftermath, which the fixture excuses. Any other
  // violation is a frame the library built or read wrong.
  EXPECT_EQ(ICC_Reader_Close(h), 0);
}

// The entry points that open the reader themselves, against a hostile
// reader armed before the call: bounded outputs, documented results, and
// no libusb context or handle left open afterwards.
TEST_F(HostileReaderSweep, SelfContainedEntryPoints) {
  robust::QuietStdout quiet;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    chaos(seed);
    {
      Out<char> info(520), err(19);
      const long rc = timed([&] { return iReadIdentityCard(info.get(), err.get()); });
      EXPECT_TRUE(one_of(rc, {0, KORVAN_ID_NO_CARD, KORVAN_ID_READ_FAILED})) << "iReadIdentityCard " << rc;
      if (rc == 0) {
        EXPECT_LT(info.text_len(), info.size());
        EXPECT_TRUE(err.untouched());
      } else {
        EXPECT_STREQ(err.get(), "无卡");
        EXPECT_TRUE(info.untouched());
      }
      expect_nothing_open("iReadIdentityCard");
    }
    {
      Out<char> dest(2560);
      const int rc = timed([&] { return iReadSFZ(dest.get()); });
      EXPECT_TRUE(one_of(rc, {0, -2})) << "iReadSFZ " << rc;
      EXPECT_LT(dest.text_len(), dest.size());
      expect_nothing_open("iReadSFZ");
    }
    {
      Out<char> msg(20);
      const int rc = timed([&] { return readCard(msg.get()); });
      EXPECT_TRUE(one_of(rc, {KORVAN_ID_READCARD_OK, KORVAN_ID_READCARD_FAILED})) << "readCard " << rc;
      const std::string text(msg.get(), msg.text_len());
      EXPECT_TRUE(text == "read card success" || text == "read card failed" || text == "analysis ID failed") << text;
      expect_nothing_open("readCard");
      robust::sweep_card_info();
    }
    {
      Out<char> uid(100);
      timed([&] { return iReadDevUid(uid.get()); });
      expect_nothing_open("iReadDevUid");
    }
    {
      ASSERT_EQ(OpenComm(1, 9600), 0);
      Out<> atr(28), data_out(3000), l_out(1), sw1(1), sw2(1);
      check_power_on("ResetCard", timed([&] { return static_cast<long>(ResetCard(0, atr.get())); }), atr);
      const int rc = timed([&] {
        return SendInAndOutAPDU(1, 0x00, 0xB0, 0x00, 0x00, 0x00, nullptr, 0, l_out.get(), data_out.get(), sw1.get(),
                                sw2.get());
      });
      EXPECT_TRUE(one_of(rc, {0, KORVAN_E_STATUS})) << rc;
      CloseComm();
      rHandle = 0;
      expect_nothing_open("OpenComm / CloseComm");
    }
  }
}

// When the reader cannot be opened at all, the self-contained entry points
// say so and leave nothing open either.
TEST_F(HostileReaderSweep, SelfContainedEntryPointsWithoutReader) {
  dev().faults.claim = -6;  // LIBUSB_ERROR_BUSY: another program holds the reader
  robust::QuietStdout quiet;
  testing::internal::CaptureStderr();  // the open errors
  Out<char> info(520), err(19), dest(2560), msg(20);
  EXPECT_EQ(iReadIdentityCard(info.get(), err.get()), KORVAN_E_OPEN);
  EXPECT_STREQ(err.get(), "读卡器连接错");
  EXPECT_TRUE(info.untouched());
  EXPECT_EQ(iReadSFZ(dest.get()), KORVAN_E_OPEN);
  EXPECT_STREQ(dest.get(), "读卡器连接失败");
  EXPECT_EQ(readCard(msg.get()), KORVAN_ID_READCARD_FAILED);
  EXPECT_STREQ(msg.get(), "read card failed");
  EXPECT_EQ(OpenComm(0, 0), KORVAN_E_HEADER);
  rHandle = 0;
  testing::internal::GetCapturedStderr();
  expect_nothing_open("failed opens");
}

// Closing can fail too (the reader unplugged while it was being read): an
// entry point that opened the reader itself still ends its connection, since
// nobody else holds the handle to close it later.
TEST_F(HostileReaderSweep, SelfContainedEntryPointsWhenClosingFails) {
  robust::QuietStdout quiet;
  testing::internal::CaptureStderr();  // the close errors
  for (int fault : {0, 1, 2}) {
    SCOPED_TRACE(fault);
    dev().faults = {};
    if (fault == 0) dev().faults.release = -4;  // LIBUSB_ERROR_NO_DEVICE
    if (fault == 1) dev().faults.attach = -4;
    if (fault == 2) dev().faults.reset = -4;
    Out<char> info(520), err(19), dest(2560), msg(20), uid(100);
    EXPECT_EQ(iReadIdentityCard(info.get(), err.get()), 0);
    expect_nothing_open("iReadIdentityCard");
    EXPECT_EQ(iReadSFZ(dest.get()), 0);
    expect_nothing_open("iReadSFZ");
    readCard(msg.get());
    expect_nothing_open("readCard");
    EXPECT_EQ(iReadDevUid(uid.get()), 0);
    expect_nothing_open("iReadDevUid");
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
