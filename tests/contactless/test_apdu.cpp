// The contactless APDU exchange: frames, report runs, waiting-time
// extensions, multi-report answers and untrusted lengths.
#include <libusb.h>

#include <cstring>
#include <memory>
#include <numeric>

#include "contactless/picc.h"
#include "cards/iso7816.h"
#include "fixture.h"

namespace {

using kvtest::Bytes;
using kvtest::report_hex;

// The name SELECTed by SelectByNameGoesAsOneReport; its 14 bytes plus the 5-byte header make the
// 19-byte command. SetUp puts an application with this name on the card, so that command finds
// something.
const Bytes kPpse = {'2', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'};

class Apdu : public kvtest::Contactless {
 protected:
  void SetUp() override {
    Contactless::SetUp();
    // The sample application and a second one named like a payment
    // directory, so a 19-byte SELECT finds something.
    auto sample = ksim::PiccApduCard::sample();
    // Each Application is built from a name, the answer its SELECT returns and a file list. This
    // one answers 6F 04 84 02 32 50 and has no files.
    ksim::PiccApduCard::Application ppse{kPpse, {0x6F, 0x04, 0x84, 0x02, 0x32, 0x50}, {}};
    ksim::PiccApduCard::Application kv{ksim::PiccApduCard::sample_aid(), {0x6F, 0x00}, {}};
    // File 0x0001 under short identifier 1 holds "KV". File 0x0002 under identifier 2 holds 300
    // bytes counting up. They are stored as uint8_t, so they wrap after 255 and byte n holds n mod
    // 256.
    ksim::PiccApduCard::File f1{0x0001, 1, Bytes{'K', 'V'}};
    Bytes big(300);
    std::iota(big.begin(), big.end(), 0);
    kv.files = {f1, ksim::PiccApduCard::File{0x0002, 2, big}};
    // The card keeps the sample card's ATR but has only these two applications, and card_ is kept
    // so tests can inspect its command log.
    card_ = std::make_shared<ksim::PiccApduCard>(sample->atr(), std::vector<ksim::PiccApduCard::Application>{ppse, kv});
    picc_ = ksim::Picc::type_a(card_, {0x08, 0x4B, 0x56, 0x01});
    field().place(picc_);
    h_ = open_reader();
    // Every test starts with a Type A card already activated, so PICC_Reader_Application can be
    // called straight away.
    activate_a(h_);
  }
  void TearDown() override {
    // The reader is closed before the fixture's own teardown.
    ICC_Reader_Close(h_);
    Contactless::TearDown();
  }
  // Sends an APDU through the public call; the response lands in resp_.
  int send(const Bytes& apdu) {
    // Filling the whole 0xFFFF-byte buffer with 0xEE lets a test see exactly where the library
    // stopped writing.
    resp_.assign(0xFFFF, 0xEE);
    // PICC_Reader_Application takes a non-const pointer, and apdu is a const reference, so a copy
    // is passed.
    Bytes copy = apdu;
    return PICC_Reader_Application(h_, static_cast<long>(copy.size()), copy.data(), resp_.data());
  }
  // n must not exceed what send returned. A negative code must not be passed here.
  Bytes response(int n) const { return Bytes(resp_.begin(), resp_.begin() + n); }
  // SELECT of the sample application by name (answer 6F 00 90 00).
  void select_sample() {
    // Lc is fixed at 0x0B, so this assumes sample_aid() is 11 bytes long. The whole command is 16
    // bytes.
    Bytes select{0x00, 0xA4, 0x04, 0x00, 0x0B};
    Bytes aid = ksim::PiccApduCard::sample_aid();
    select.insert(select.end(), aid.begin(), aid.end());
    ASSERT_EQ(send(select), 4);
    EXPECT_EQ(response(4), (Bytes{0x6F, 0x00, 0x90, 0x00}));
    // Clearing the logs leaves the caller's sent_hex and received lists holding only its own
    // traffic.
    bus().clear_logs();
  }

  std::shared_ptr<ksim::PiccApduCard> card_;
  ksim::PiccPtr picc_;
  long h_ = 0;
  Bytes resp_;
};

TEST_F(Apdu, SelectByNameGoesAsOneReport) {
  Bytes select{0x00, 0xA4, 0x04, 0x00, 0x0E};
  select.insert(select.end(), kPpse.begin(), kPpse.end());
  ASSERT_EQ(select.size(), 19u);
  // The answer is 8 bytes: the 6-byte answer of the application plus the status word 90 00.
  ASSERT_EQ(send(select), 8);
  // The length in bytes 2-3 is 0x16 = 22. That is command code 0x86, two protocol bytes 00 00 and
  // the 19 APDU bytes; the check byte closes the frame.
  EXPECT_EQ(sent_hex(), (std::vector<std::string>{report_hex(
                            "02 08 00 16 00 86 00 00 00 A4 04 00 0E 32 50 41 59 2E 53 59 53 2E 44 44 46 30 31 52")}));
  EXPECT_EQ(response(8), (Bytes{0x6F, 0x04, 0x84, 0x02, 0x32, 0x50, 0x90, 0x00}));
  EXPECT_EQ(resp_[8], 0xEE) << "nothing written past the response";
  // The reply announces 10 bytes: the protocol bytes 00 02 first, then the 8 response bytes.
  EXPECT_EQ(received_hex(), (std::vector<std::string>{report_hex("02 02 00 0A 00 00 02 6F 04 84 02 32 50 90 00")}));
}

// 23 bytes make a 32-byte frame: one report exactly, the check byte last,
// and nothing after it.
TEST_F(Apdu, TwentyThreeByteApduFillsOneReport) {
  Bytes echo{0x80, 0xEE, 0x00, 0x00, 0x12};
  for (int i = 0; i < 18; ++i) echo.push_back(static_cast<std::uint8_t>(0xA0 + i));
  ASSERT_EQ(echo.size(), 23u);
  // The 0x80 EE command echoes its 18 data bytes, and the status word makes 20.
  ASSERT_EQ(send(echo), 20);
  EXPECT_EQ(sent_hex(), (std::vector<std::string>{"02 08 00 1A 00 86 00 00 80 EE 00 00 12 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 "
                                                  "AA AB AC AD AE AF B0 B1 E9"}));
}

TEST_F(Apdu, ThirtyByteApduGoesAsATwoReportRun) {
  Bytes echo{0x80, 0xEE, 0x00, 0x00, 0x19};
  for (int i = 0; i < 25; ++i) echo.push_back(static_cast<std::uint8_t>(0xA0 + i));
  ASSERT_EQ(echo.size(), 30u);
  // 25 bytes of data and the status word: 27 bytes, more than one report.
  ASSERT_EQ(send(echo), 27);
  // A frame of 39 bytes does not fit one report. The first report is marked 0x82 and carries 32
  // frame bytes. The second is marked 0x02 and carries the remaining 6 APDU bytes plus the check
  // byte.
  EXPECT_EQ(sent_hex(),
            (std::vector<std::string>{
                report_hex("82 08 00 21 00 86 00 00 80 EE 00 00 19 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF B0 "
                           "B1 B2"),
                report_hex("02 B3 B4 B5 B6 B7 B8 60")}));
  Bytes expected(echo.begin() + 5, echo.end());
  expected.push_back(0x90);
  expected.push_back(0x00);
  EXPECT_EQ(response(27), expected);
  EXPECT_EQ(bus().received().size(), 2u) << "the answer to a long command is a run too";
}

TEST_F(Apdu, HundredByteAnswerFromFourReports) {
  select_sample();
  // READ BINARY, SFI 2, 98 bytes: 98 data bytes and the status word.
  ASSERT_EQ(send({0x00, 0xB0, 0x82, 0x00, 98}), 100);
  // The check byte is the XOR of every byte from offset 1 on. Here 08^08^86^B0^82^62 = D6, the
  // zero bytes changing nothing.
  EXPECT_EQ(sent_hex(), (std::vector<std::string>{report_hex("02 08 00 08 00 86 00 00 00 B0 82 00 62 D6")}));
  auto rx = bus().received();
  ASSERT_EQ(rx.size(), 4u);  // 25 + 31 + 31 + 13
  // Length 102: two protocol bytes (the second I-block: control byte 03).
  EXPECT_EQ(ksim::hex(rx[0].data(), 8), "82 02 00 66 00 00 03 00");
  EXPECT_EQ(rx[0][31], 24);
  EXPECT_EQ(rx[1][1], 25);
  // Only the last report of the run is marked 0x02. Byte 0 of each continuation report is its
  // marker, so data resumes at byte 1.
  EXPECT_EQ(rx[3][0], 0x02);
  EXPECT_EQ(rx[3][11], 97);
  Bytes expected(98);
  std::iota(expected.begin(), expected.end(), 0);
  expected.push_back(0x90);
  expected.push_back(0x00);
  EXPECT_EQ(response(100), expected);
  EXPECT_EQ(resp_[100], 0xEE);
}

TEST_F(Apdu, SelectAndReadEndToEnd) {
  select_sample();
  // P2 0x0C asks for no answer data, so only 90 00 comes back.
  ASSERT_EQ(send({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01}), 2);
  EXPECT_EQ(response(2), (Bytes{0x90, 0x00}));
  ASSERT_EQ(send({0x00, 0xB0, 0x00, 0x00, 0x02}), 4);
  EXPECT_EQ(response(4), (Bytes{'K', 'V', 0x90, 0x00}));
  // A whole 256-byte read of the large file: 258 bytes in 9 reports.
  ASSERT_EQ(send({0x00, 0xB0, 0x82, 0x00, 0x00}), 258);
  EXPECT_EQ(resp_[255], 255);
  EXPECT_EQ(resp_[256], 0x90);
  // The four commands are select_sample's SELECT, the SELECT of file 0001 and the two reads.
  // Activation itself sent the card no APDU.
  EXPECT_EQ(card_->commands.size(), 4u);
  EXPECT_EQ(field().apdus.back(), (Bytes{0x00, 0xB0, 0x82, 0x00, 0x00}));
}

TEST_F(Apdu, WaitingTimeExtensionIsAnsweredWithItsTwoBytes) {
  picc_->wtx_requests = 1;
  ASSERT_EQ(send({0x00, 0x84, 0x00, 0x00, 0x04}), 6);
  ASSERT_EQ(sent_hex().size(), 2u);
  // The card's extension request arrives with the two bytes F2 01 after the protocol bytes.
  EXPECT_EQ(received_hex()[0], report_hex("02 02 00 03 00 00 F2 01"));
  // The library answers with code 0x86, a protocol byte and the same two bytes. Check:
  // 08^04^86^F2^01 = 79.
  EXPECT_EQ(sent_hex()[1], report_hex("02 08 00 04 00 86 00 F2 01 79"));
  EXPECT_EQ(response(6)[4], 0x90);
  EXPECT_EQ(field().wtx_answers, 1);
  // flagLong back at 0 and longtimedata keeping F2 01 show the extension was answered within the
  // same call.
  EXPECT_EQ(flagLong, 0);
  EXPECT_EQ(longtimedata[0], 0xF2);
  EXPECT_EQ(longtimedata[1], 0x01);
}

TEST_F(Apdu, ACardMayAskForMoreTimeManyTimes) {
  picc_->wtx_requests = 40;
  picc_->wtxm = 0x05;
  const unsigned char flag_before = _FLAG;
  ASSERT_EQ(send({0x00, 0x84, 0x00, 0x00, 0x08}), 10);
  EXPECT_EQ(field().wtx_answers, 40);
  auto sent = sent_hex();
  ASSERT_EQ(sent.size(), 41u);
  // Each answer repeats the card's current multiplier, so wtxm 0x05 shows up as F2 05.
  EXPECT_EQ(sent.back(), report_hex("02 08 00 04 00 86 00 F2 05 7D"));
  // 41 toggles of a one-bit flag leave it flipped once, since 41 is odd.
  EXPECT_EQ(_FLAG, flag_before ^ 1) << "toggled once per frame sent: 41 frames";
}

// A card that never stops asking: the library gives up after 1000 answers
// instead of recursing or looping for ever.
TEST_F(Apdu, EndlessExtensionRequestsAreBounded) {
  picc_->wtx_requests = -1;
  EXPECT_EQ(send({0x00, 0x84, 0x00, 0x00, 0x08}), KORVAN_E_WTX_LIMIT);
  // The 1001 frames are the command followed by 1000 extension answers, after which the call
  // returns KORVAN_E_WTX_LIMIT.
  EXPECT_EQ(sent_hex().size(), 1001u) << "the command and 1000 answers";
  EXPECT_EQ(field().wtx_answers, 1000);
  EXPECT_EQ(flagLong, 0) << "no extension answer is left pending for the next call";
  // On the limit, nothing is copied into the caller's buffer.
  EXPECT_EQ(resp_[0], 0xEE);
}

TEST_F(Apdu, LongCommandAnsweredAfterAnExtension) {
  picc_->wtx_requests = 2;
  Bytes echo{0x80, 0xEE, 0x00, 0x00, 0x28};
  for (int i = 0; i < 40; ++i) echo.push_back(static_cast<std::uint8_t>(i));
  // 45 command bytes need a multi-report run. The 42-byte answer, 40 data bytes plus the status
  // word, still arrives after two extensions.
  ASSERT_EQ(send(echo), 42);
  EXPECT_EQ(response(42)[39], 39);
  EXPECT_EQ(field().wtx_answers, 2);
}

TEST_F(Apdu, ExtendedLengthCommandAndAnswer) {
  // The extended Lc is 00 01 2C = 300, so the APDU is 307 bytes. The length field is 310, and the
  // frame is 5 + 310 + 1 = 316 bytes.
  Bytes echo{0x80, 0xEE, 0x00, 0x00, 0x00, 0x01, 0x2C};  // Lc = 300
  for (int i = 0; i < 300; ++i) echo.push_back(static_cast<std::uint8_t>(i * 3));
  ASSERT_EQ(send(echo), 302);
  EXPECT_EQ(sent_hex().size(), 11u);  // 316-byte frame: 32 + 9 * 31 + 5
  EXPECT_EQ(response(302)[299], static_cast<std::uint8_t>(299 * 3));
  // Index 300 holds 0x90 and index 301 holds SW2 0x00.
  EXPECT_EQ(response(302)[301], 0x00);
}

TEST_F(Apdu, FlagTogglesEveryCallAndPowerOnClearsIt) {
  _FLAG = 0;
  send({0x00, 0x84, 0x00, 0x00, 0x01});
  EXPECT_EQ(_FLAG, 1);
  send({0x00, 0x84, 0x00, 0x00, 0x01});
  EXPECT_EQ(_FLAG, 0);
  send({0x00, 0x84, 0x00, 0x00, 0x01});
  unsigned char ats[28];
  single_out(h_);
  // single_out and a fresh power-on must leave _FLAG at 0, whatever the odd number of sends before
  // them left it at.
  EXPECT_GT(PICC_Reader_PowerOnTypeA(h_, ats), 0);
  EXPECT_EQ(_FLAG, 0);
  // Byte 6 stays 0x00 whatever _FLAG says.
  bus().clear_logs();
  send({0x00, 0x84, 0x00, 0x00, 0x01});
  EXPECT_EQ(bus().sent()[0][6], 0x00);
}

struct BadReply {
  const char* what;
  std::vector<std::string> reports;
  std::function<void(ksim::Device&)> fault;
  int rc;
  // Set to false only where part of the answer was legitimately copied before the failure.
  bool untouched = true;  // nothing may reach the caller's buffer
};

TEST_F(Apdu, UntrustedRepliesGiveClearCodes) {
  const BadReply cases[] = {
      {"count below the two protocol bytes", {"02 02 00 01 00 00 02"}, nullptr, KORVAN_E_LOCAL},
      {"count zero", {"02 02 00 00"}, nullptr, KORVAN_E_LOCAL},
      {"run announcing one byte", {"82 02 00 01 00 00 02"}, nullptr, KORVAN_E_LOCAL},
      {"unknown marker", {"05 02 00 04 00 00 02 90 00"}, nullptr, KORVAN_E_LOCAL},
      {"byte 1 not 02", {"02 03 00 04 00 00 02 90 00"}, nullptr, KORVAN_E_LOCAL},
      {"reader status", {"02 02 05 00"}, nullptr, KORVAN_E_STATUS},
      {"read fails", {"02 02 00 04 00 00 02 90 00"},
       [](ksim::Device& d) { d.faults.get_results = {LIBUSB_ERROR_IO}; }, KORVAN_E_LOCAL},
      {"continuation read fails", {"82 02 00 40 00 00 02", "82 01", "02 02"},
       [](ksim::Device& d) { d.faults.get_results = {ksim::kPass, LIBUSB_ERROR_TIMEOUT}; }, KORVAN_E_TRANSFER,
       false},
      {"send fails", {"02 02 00 04 00 00 02 90 00"},
       [](ksim::Device& d) { d.faults.set_results = {LIBUSB_ERROR_IO}; }, KORVAN_E_TRANSFER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ksim::Report> reps;
    for (const auto& s : c.reports) reps.push_back(report(s));
    // Every case answers command 0x86 with its reports, then applies its fault to the device
    // before the same GET CHALLENGE-style APDU is sent.
    answer(0x86, reps);
    if (c.fault) c.fault(dev());
    EXPECT_EQ(send({0x00, 0x84, 0x00, 0x00, 0x02}), c.rc);
    if (c.untouched) {
      EXPECT_EQ(resp_[0], 0xEE) << "nothing written";
    }
  }
}

// A single report claiming more than it holds: the rest reads as zeros, and
// nothing beyond the announced length is touched.
TEST_F(Apdu, SingleReportAnnouncingMoreThanItHolds) {
  // A report is 32 bytes. Bytes 7..31 give resp_[0..24], where only 11 22 were set. The rest of
  // the 253 bytes (255 minus the two protocol bytes) come out as zeros.
  answer(0x86, {report("02 02 00 FF 00 00 02 11 22")});
  ASSERT_EQ(send({0x00, 0x84, 0x00, 0x00, 0x02}), 253);
  EXPECT_EQ(resp_[0], 0x11);
  EXPECT_EQ(resp_[24], 0x00);
  EXPECT_EQ(resp_[252], 0x00);
  EXPECT_EQ(resp_[253], 0xEE);
}

// The bounded exchange the hex-string commands use: a 100-byte answer into
// 40 bytes is refused, the run is drained, and the reader is usable after.
TEST_F(Apdu, AnswerLargerThanTheReceiveBuffer) {
  select_sample();
  auto small = std::make_unique<std::uint8_t[]>(40);
  const Bytes read98{0x00, 0xB0, 0x82, 0x00, 98};
  // picc_transmit fills the 40 bytes, values 0..39, before refusing.
  EXPECT_EQ(korvan::picc_transmit(h_, read98, small.get(), 40), KORVAN_E_REPLY_TOO_LONG);
  EXPECT_EQ(small[39], 39);
  // It reads all four reports of the run before returning, so no stale report is left to answer
  // the next command.
  EXPECT_EQ(bus().received().size(), 4u);
  EXPECT_EQ(send({0x00, 0x84, 0x00, 0x00, 0x02}), 4);
}

TEST_F(Apdu, ArgumentsAreCheckedBeforeAnythingIsSent) {
  unsigned char cmd[8] = {0x00, 0x84, 0x00, 0x00, 0x02};
  unsigned char out[16];
  EXPECT_EQ(PICC_Reader_Application(h_, -1, cmd, out), KORVAN_E_LOCAL);
  EXPECT_EQ(PICC_Reader_Application(h_, 5, nullptr, out), KORVAN_E_LOCAL);
  EXPECT_EQ(PICC_Reader_Application(h_, 5, cmd, nullptr), KORVAN_E_LOCAL);
  // 65533 bytes plus the code and two protocol bytes would need a length of 65536. That is one
  // past what two length bytes hold.
  EXPECT_EQ(PICC_Reader_Application(h_, 65533, cmd, out), KORVAN_E_FRAME_TOO_LONG);
  // None of the four calls put anything on the bus.
  EXPECT_TRUE(bus().transcript.empty());
}

TEST_F(Apdu, NoActivatedCardIsTheReadersStatus) {
  field().deactivate();
  // With the card deactivated, the reader's status comes back as KORVAN_E_STATUS rather than as
  // card data.
  EXPECT_EQ(send({0x00, 0x84, 0x00, 0x00, 0x02}), KORVAN_E_STATUS);
}

}  // namespace

// Any card model behind the ksim::Card interface can sit in the field: here
// the generic ISO 7816-4 card that contact slots use, with an application
// and a file, reached by the contactless exchange and by the hex-string
// commands that run over it.
TEST(ContactlessCardModels, GenericIso7816CardInTheField) {
  // This test has no fixture, so the shared bus is reset by hand and given a bare reader.
  ksim::Bus::get().reset();
  auto& d = ksim::Bus::get().add_bare_reader();
  auto card = std::make_shared<ksim::Iso7816Card>(Bytes{0x3B, 0x00});
  const Bytes aid{0xA0, 0x00, 0x00, 0x06, 0x32, 0x01, 0x01};
  auto& df = card->add_df(card->mf(), 0x1001, aid);
  card->add_binary(df, 0x0005, Bytes{'D', 'U', 'A', 'L'}, 5);
  ksim::rf_field(d.reader).place(ksim::Picc::type_a(card, {0x08, 0x01, 0x02, 0x03}));
  // ICC_Reader_Open takes a non-const char*, hence the array.
  char dev[] = "USB1";
  long h = ICC_Reader_Open(dev);
  ASSERT_GT(h, 0);
  unsigned char uid[10], ats[28];
  ASSERT_EQ(PICC_Reader_Request(h), 0);
  ASSERT_EQ(PICC_Reader_anticoll(h, uid), 0);
  ASSERT_EQ(PICC_Reader_Select(h), 0);
  // The activation answer here comes from the Iso7816Card model, 2 bytes, not from the sample
  // PICC.
  ASSERT_EQ(PICC_Reader_PowerOnTypeA(h, ats), 2) << "the card model's own activation answer";
  Bytes select{0x00, 0xA4, 0x04, 0x0C, 0x07};
  select.insert(select.end(), aid.begin(), aid.end());
  std::vector<unsigned char> resp(0xFFFF);
  ASSERT_EQ(PICC_Reader_Application(h, static_cast<long>(select.size()), select.data(), resp.data()), 2);
  EXPECT_EQ(resp[0], 0x90);
  unsigned char read[5] = {0x00, 0xB0, 0x85, 0x00, 0x04};
  // Under ISO 7816-4, P1 0x85 reads by short identifier 5, the last argument given to add_binary
  // above. The answer is the 4 bytes plus 90 00.
  ASSERT_EQ(PICC_Reader_Application(h, 5, read, resp.data()), 6);
  EXPECT_EQ(Bytes(resp.begin(), resp.begin() + 6), (Bytes{'D', 'U', 'A', 'L', 0x90, 0x00}));
  char hex[64] = {};
  char get_challenge[] = "0084000008";
  ASSERT_EQ(PICCExcuteICC(h, get_challenge, hex), 0);
  // 8 challenge bytes and the status word make 10 bytes, printed as 20 hex characters with "9000"
  // last.
  EXPECT_EQ(std::strlen(hex), 20u);
  EXPECT_STREQ(hex + 16, "9000");
  // The reader model recorded no protocol violation over the whole exchange.
  EXPECT_TRUE(d.reader.violations.empty());
  ICC_Reader_Close(h);
}
