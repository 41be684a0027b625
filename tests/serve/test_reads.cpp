// Every read of the service against the virtual reader: the answers, the
// errors, the photo as a data URL, and the page that reads them.
#include <memory>

#include "cards/mifare.h"
#include "idcard/idcard_test.h"
#include "modules/contactless.h"
#include "serve_test.h"

namespace {

namespace fs = std::filesystem;
using servetest::json;
using servetest::RawResponse;

// Base64 back to bytes by a bit accumulator, independent of the library.
std::vector<std::uint8_t> unbase64(const std::string& text) {
  // The index of a character in this 64-character alphabet is its 6-bit value. Any character
  // outside it, such as whitespace or a URL-safe '-', makes the whole result empty rather than
  // partly decoded.
  static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // The first '=' ends the input, and anything after it is ignored, so padding never adds bytes.
    if (c == '=') break;
    const auto v = a.find(c);
    if (v == std::string::npos) return {};
    // Worked case: 'T' and 'W' have values 19 and 22, so acc = 19*64+22 = 1238 with 12 bits
    // pending. One byte, 1238>>4 = 77, is emitted and 4 bits stay pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps only the 8 bits just above the pending ones. Older bits still sit in acc,
      // and uint32 wrap-around drops them without harm.
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Fewer than 8 leftover bits, the fill of the last character, are dropped.
  return out;
}

// Each test starts with the base fixture's virtual reader and a service started by start() with
// default options.
class ServeReads : public servetest::ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    start();
  }

 public:
  // POST a read; the answer's status and JSON body.
  std::pair<int, json> read(const std::string& name) {
    // If the connection fails, the result is status 0 with a null body, so the caller's status
    // check fails instead of crashing. The header checks run on every JSON answer, errors
    // included. With exceptions turned off, json::parse returns a discarded value for a body that
    // is not JSON.
    auto r = post("/v1/" + name);
    if (!r) return {0, json()};
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  // This is the identity-card module attached to the reader. Tests set its card and read_status to
  // arrange each case before the read.
  ksim::idcard::IdModule& id_module() { return reader().ext<ksim::idcard::IdModule>(); }
  ksim::RfField& field() { return ksim::rf_field(reader()); }
  std::shared_ptr<ksim::MifareClassic> mifare() {
    // Returns the first card in the field that carries a Mifare Classic model, or nullptr when
    // there is none, so a caller must only use it while such a card is present.
    for (auto& c : field().piccs)
      if (c->mifare) return c->mifare;
    return nullptr;
  }
};

// The non-empty transcript shows the answer came from real traffic on the bus.
TEST_F(ServeReads, Reader) {
  auto [status, body] = read("reader");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, json({{"code", 0}, {"present", true}, {"version", "KORVAN-R1 V2.31 2026-09-18"},
                        {"serial", "KV2026120100042"}}));
  EXPECT_FALSE(bus().transcript.empty());
}

TEST_F(ServeReads, ReaderAbsentIsAnAnswer) {
  // An absent reader is still a 200 answer, with present false and code -11. The idcard and mifare
  // reads answer the same condition with 503 (see Failures).
  bus().reset();  // no reader on the bus
  auto [status, body] = read("reader");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, json({{"code", -11}, {"message", "读卡器连接错"}, {"present", false}}));
}

// Each sample card: the record's fields, the packed photo, and the photo as
// a bitmap in a data URL that shows the card's portrait.
TEST_F(ServeReads, IdentityCards) {
  // SCOPED_TRACE tags any failure with the sample's kind, so one broken sample is easy to spot
  // among the rest.
  for (const auto& f : idtest::kSamples) {
    SCOPED_TRACE(f.kind);
    const auto card = ksim::idcard::sample_card(f.kind);
    ASSERT_TRUE(card);
    // The sample replaces whatever card the module held before this read.
    id_module().card = card;
    auto [status, body] = read("idcard");
    ASSERT_EQ(status, 200) << body.dump();
    // BaseData is the packed photo as returned by the test's own b64 helper. The decoded photo URL
    // is left out here and checked separately below.
    const json expected = {
        {"code", 0},
        {"certType", f.certType},
        {"name", f.name},
        {"ENfullname", f.ENfullname},
        {"sex", f.sex},
        {"people", f.people},
        {"birthday", f.birthday},
        {"address", f.address},
        {"number", f.number},
        {"organs", f.organs},
        {"signdate", f.signdate},
        {"validterm", f.validterm},
        {"Nationality", f.Nationality},
        {"certVersion", f.certVersion},
        {"passNu", f.passNu},
        {"signCount", f.signCount},
        {"BaseData", idtest::b64(card->photo)},
    };
    json without_photo = body;
    without_photo.erase("photo");
    EXPECT_EQ(without_photo, expected);

    const std::string prefix = "data:image/bmp;base64,";
    const std::string url = body.value("photo", "");
    // rfind from position 0 returns 0 only when url begins with prefix, which makes this a prefix
    // test. The message shows the first 40 characters of a bad URL.
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url.substr(0, 40);
    // The payload after the prefix is decoded with the independent unbase64 and parsed as a
    // bitmap, and shows() then compares its pixels with the card's portrait.
    const auto bmp = idtest::Bitmap::parse(unbase64(url.substr(prefix.size())));
    ASSERT_TRUE(bmp);
    EXPECT_TRUE(idtest::shows(*bmp, card->portrait));
    // The photo passed through the working directory and is gone.
    EXPECT_TRUE(fs::is_empty(dir_));
  }
}

// A photo left from an earlier read is never taken for this card's.
TEST_F(ServeReads, IdentityPhotoIsThisCards) {
  {
    // A file is written under this name before the read. The answer must not carry it as this
    // card's photo.
    std::ofstream stale("libwlt1.bmp", std::ios::binary);
    stale << "BM stale photo of someone else";
  }
  // The photo is the right size but contains only zeros. The read still answers 200 with the text
  // fields filled, and photo is JSON null rather than absent.
  id_module().card->photo.assign(ksim::idcard::kPhotoSize, 0);  // a photo the photo library refuses
  auto [status, body] = read("idcard");
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body.at("photo").is_null());
  EXPECT_EQ(body.at("name"), "李明华");
  // The working directory ends empty, so the file written before the read does not survive it
  // either.
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Describes one failing read. arrange alters the freshly added reader, and the read must then give
// exactly this status and body.
struct FailureCase {
  const char* what;
  const char* read;
  std::function<void(ServeReads&)> arrange;
  int status;
  json body;
};

// The HTTP status follows the kind of failure: 422 for no card, 502 for a failed read and 503 for
// no reader. Code and message carry the driver's values, and detail carries the service's own
// words.
TEST_F(ServeReads, Failures) {
  const FailureCase cases[] = {
      {"identity card: none in the field", "idcard", [](ServeReads& t) { t.id_module().card.reset(); }, 422,
       {{"error", "no_card"}, {"code", 244}, {"message", "无卡"}, {"detail", "no card was found"}}},
      {"identity card: the module cannot read it", "idcard",
       [](ServeReads& t) { t.id_module().read_status = ksim::idcard::kStatusReadFailed; }, 502,
       {{"error", "read_failed"},
        {"code", 252},
        {"message", ""},
        {"detail", "the reader or the card did not give the data"}}},
      {"Mifare: no card", "mifare", [](ServeReads& t) { t.field().clear(); }, 422,
       {{"error", "no_card"}, {"code", -11}, {"message", "无卡"}, {"detail", "no card was found"}}},
      {"Mifare: sector 0 under another key", "mifare",
       [](ServeReads& t) {
         // Key A and key B of sector 0's trailer both become `other`, so the read of block 1
         // cannot authenticate with the key the service uses, and the result is read_failed.
         const ksim::MifareClassic::Key other{1, 2, 3, 4, 5, 6};
         t.mifare()->set_trailer(0, other, ksim::MifareClassic::access_bits(0, 0, 0, 1), other);
       },
       502,
       {{"error", "read_failed"},
        {"code", -1},
        {"message", "读卡失败"},
        {"detail", "the reader or the card did not give the data"}}},
      {"identity card: no reader", "idcard", [](ServeReads&) { ksim::Bus::get().reset(); }, 503,
       {{"error", "no_reader"},
        {"code", -11},
        {"message", "读卡器连接错"},
        {"detail", "no reader is attached, or another program holds it"}}},
      {"Mifare: no reader", "mifare", [](ServeReads&) { ksim::Bus::get().reset(); }, 503,
       {{"error", "no_reader"},
        {"code", -11},
        {"message", "读卡器连接错"},
        {"detail", "no reader is attached, or another program holds it"}}},
  };
  // Every case starts from a reset bus and a newly added reader stored in dev_. A cleared field or
  // a removed card therefore never carries over into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ksim::Bus::get().reset();
    dev_ = &ksim::Bus::get().add_reader();
    c.arrange(*this);
    auto [status, body] = read(c.read);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body);
  }
}

// With the default sample card in the field, block 1 and the UID come back as uppercase hex with
// no separators.
TEST_F(ServeReads, Mifare) {
  auto [status, body] = read("mifare");
  EXPECT_EQ(status, 200);
  // Block 1 of the sample card holds "KORVAN M1 SAMPLE"; its UID is 3A 9C 5E 21.
  EXPECT_EQ(body, json({{"code", 0}, {"block1", "4B4F5256414E204D312053414D504C45"}, {"uid", "3A9C5E21"}}));
}

// The reader is opened for each read and handed back afterwards.
TEST_F(ServeReads, TheReaderIsClosedAfterEachRead) {
  // Each read must start with libusb_init and end with libusb_exit, leave no handle open and leave
  // the device unclaimed, so the next read starts from a closed device.
  for (const char* name : {"reader", "idcard", "mifare"}) {
    SCOPED_TRACE(name);
    // The call log is emptied first, so front() and back() refer to this read alone.
    bus().clear_logs();
    read(name);
    ASSERT_FALSE(bus().calls.empty());
    EXPECT_EQ(bus().calls.front(), "libusb_init");
    EXPECT_EQ(bus().calls.back(), "libusb_exit");
    EXPECT_EQ(bus().live_handles, 0);
    EXPECT_FALSE(dev().claimed);
  }
}

TEST_F(ServeReads, ReadsOverIpv6) {
  // The test is skipped where the service did not bind the IPv6 loopback.
  if (!service_->serving_ipv6()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  // The second argument selects an IPv6 connection, matching the [::1] Host line sent below.
  servetest::RawClient c(port_, true);
  ASSERT_TRUE(c.connected());
  c.send("POST /v1/mifare HTTP/1.1\r\nHost: [::1]:" + std::to_string(port_) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const auto r = RawResponse::parse(c.receive());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_json().value("uid", ""), "3A9C5E21");
}

// Each entry's path must be /v1/ plus its name and its method POST, and the order is fixed.
// Serving the index must not touch the reader.
TEST_F(ServeReads, IndexListsEveryRead) {
  auto r = httplib::Client("127.0.0.1", port_).Get("/v1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const json index = json::parse(r->body);
  std::vector<std::string> names;
  for (const auto& e : index.at("endpoints")) {
    names.push_back(e.at("name"));
    EXPECT_EQ(e.at("path"), "/v1/" + e.at("name").get<std::string>());
    EXPECT_EQ(e.at("method"), "POST");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"reader", "idcard", "mifare"}));
  EXPECT_TRUE(reader_untouched());
}

struct PageCase {
  const char* what;
  std::string target;
  std::string fetch_site;  // "" : header absent
  std::string autoread;
};

// The page and its script; ?read=NAME reads at once unless another site's
// page sent the browser there.
TEST_F(ServeReads, Page) {
  // A read name becomes autoread only when Sec-Fetch-Site is absent or "none". Both "cross-site"
  // and "same-site" clear it, and a value that is not a known read name is never copied into the
  // page.
  const PageCase cases[] = {
      {"plain", "/", "", ""},
      {"typed or bookmarked", "/?read=idcard", "none", "idcard"},
      {"from a program", "/?read=mifare", "", "mifare"},
      {"linked from another site", "/?read=idcard", "cross-site", ""},
      {"from a sibling site", "/?read=idcard", "same-site", ""},
      {"not a read", "/?read=%22%3E%3Cscript%3E", "none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The Sec-Fetch-Site line is sent only when the case gives one.
    const auto r = raw("GET " + c.target + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
                       (c.fetch_site.empty() ? "" : "Sec-Fetch-Site: " + c.fetch_site + "\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    // For each case where no read may start, the attribute must be present and empty.
    EXPECT_NE(r.body.find("<body data-autoread=\"" + c.autoread + "\">"), std::string::npos);
    EXPECT_NE(r.header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    EXPECT_NE(r.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  }
  const auto js = raw("GET /app.js HTTP/1.1\r\nHost: " + host() + "\r\n");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  // Card text goes into the page as text, never as markup.
  EXPECT_EQ(js.body.find("innerHTML"), std::string::npos);
  // Serving the page and its script never reaches the reader.
  EXPECT_TRUE(reader_untouched());
}

}  // namespace
