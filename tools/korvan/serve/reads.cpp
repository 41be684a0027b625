// The reads the service offers: one row each, with its library call.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "korvan.h"
#include "serve.h"

namespace serve {

namespace {

// Text the library wrote into a buffer or record field, up to its first NUL
// (or the buffer's end: a full field may hold no terminator).
std::string text_of(const char* p, std::size_t size) { return std::string(p, ::strnlen(p, size)); }
std::string text_of(const std::vector<char>& buf) { return text_of(buf.data(), buf.size()); }
template <std::size_t N>
std::string text_of(const char (&field)[N]) {
  return text_of(field, N);
}

// ---------------------------------------------------------------- reader

Outcome reader_info(long h, std::stop_token) {
  // Both outputs get the reply's bytes without a terminator, at most 100.
  char version[101] = {};
  char serial[101] = {};
  if (const long r = ICC_Reader_GetDeviceVersion(h, version); r != 0) return Outcome::failed(static_cast<int>(r), "");
  if (const long r = Dev_ReadXuliehao(h, serial); r != 0) return Outcome::failed(static_cast<int>(r), "");
  return Outcome::ok({{"present", true}, {"version", text_of(version)}, {"serial", text_of(serial)}});
}

// ---------------------------------------------------------------- identity card

// readIDCard expands the photo into this file of the working directory
// (the service runs in a private directory of its own).
constexpr const char* kPhotoFile = "./libwlt1.bmp";

// The bitmap the photo library wrote, as a data URL; null when there is none
// (no photo library) or it is not a bitmap of a sane size.
json photo_url() {
  std::ifstream f(kPhotoFile, std::ios::binary);
  if (!f) return nullptr;
  std::vector<unsigned char> bmp;
  bmp.reserve(KORVAN_ID_BMP_MAX);
  for (std::istreambuf_iterator<char> it(f), end; it != end && bmp.size() <= KORVAN_ID_BMP_MAX; ++it)
    bmp.push_back(static_cast<unsigned char>(*it));
  if (bmp.size() < 2 || bmp.size() > KORVAN_ID_BMP_MAX || bmp[0] != 'B' || bmp[1] != 'M') return nullptr;
  std::vector<char> text(4 * ((bmp.size() + 2) / 3) + 1, 0);
  base64_encode(bmp.data(), text.data(), static_cast<int>(bmp.size()));
  return "data:image/bmp;base64," + std::string(text.data());
}

Outcome identity_card(long h, std::stop_token) {
  // The photo of an earlier card must not pass for this one's, and no
  // photo stays on disk after the read.
  std::remove(kPhotoFile);
  struct RemovePhoto {
    ~RemovePhoto() { std::remove(kPhotoFile); }
  } remove_photo;

  auto info = std::make_unique<IDINFO>();
  char error[512] = {};
  if (const int r = readIDCard(h, info.get(), error); r != 0) return Outcome::failed(r, text_of(error));
  const IDINFO& i = *info;
  return Outcome::ok({
      {"certType", text_of(i.certType)},       {"name", text_of(i.name)},
      {"ENfullname", text_of(i.ENfullname)},   {"sex", text_of(i.sex)},
      {"people", text_of(i.people)},           {"birthday", text_of(i.birthday)},
      {"address", text_of(i.address)},         {"number", text_of(i.number)},
      {"organs", text_of(i.organs)},           {"signdate", text_of(i.signdate)},
      {"validterm", text_of(i.validterm)},     {"Nationality", text_of(i.Nationality)},
      {"certVersion", text_of(i.certVersion)}, {"passNu", text_of(i.passNu)},
      {"signCount", text_of(i.signCount)},     {"BaseData", text_of(i.BaseData)},
      {"photo", photo_url()},
  });
}

}  // namespace

// ---------------------------------------------------------------- adapters

std::optional<json> split_labelled(std::string_view text, const std::vector<Label>& labels) {
  json fields = json::object();
  std::size_t at = 0;
  for (std::size_t k = 0; k < labels.size(); ++k) {
    const std::string& prefix = labels[k].prefix;
    if (text.compare(at, prefix.size(), prefix) != 0) return std::nullopt;
    const std::size_t start = at + prefix.size();
    std::size_t end = text.size();
    if (k + 1 < labels.size() && !labels[k + 1].prefix.empty()) {
      end = text.find(labels[k + 1].prefix, start);
      if (end == std::string_view::npos) return std::nullopt;
    }
    fields[labels[k].field] = std::string(text.substr(start, end - start));
    at = end;
  }
  if (at != text.size()) return std::nullopt;
  return fields;
}

Read labelled_text(WebCall call, std::size_t size, std::vector<Label> labels) {
  return [call, size, labels = std::move(labels)](long h, std::stop_token) {
    std::vector<char> buf(size, 0);
    const int r = call(h, buf.data());
    const std::string text = text_of(buf);
    if (r != 0) return Outcome::failed(r, text);
    if (auto fields = split_labelled(text, labels)) return Outcome::ok(std::move(*fields));
    return Outcome::failed(KORVAN_E_HEADER, text);
  };
}

Read json_text(WebCall call, std::size_t size) {
  return [call, size](long h, std::stop_token) {
    std::vector<char> buf(size, 0);
    const int r = call(h, buf.data());
    const std::string text = text_of(buf);
    if (r != 0) return Outcome::failed(r, text);
    json fields = json::parse(text, nullptr, false);
    if (!fields.is_object()) return Outcome::failed(KORVAN_E_HEADER, text);
    return Outcome::ok(std::move(fields));
  };
}

// ---------------------------------------------------------------- the table
//
// A read that the library offers as one entry point is one row here. The
// card subsystems that are still to come add theirs the same way, e.g. a
// bank card as
//   {"bankcard", "Bank card", false, false, {-1},
//    labelled_text(ReadYHKWeb, 1024, {{"BankCardNo:", "cardNumber"}})}

std::vector<Endpoint> card_reads() {
  return {
      {"reader", "Reader", false, true, {}, reader_info},
      {"idcard", "Identity card", false, false, {KORVAN_ID_NO_CARD}, identity_card},
      // ReadMKWeb: "M1data:" + block 1 as 32 hex digits + " uid:" + 8 hex digits.
      // -11: no card answered the request.
      {"mifare", "Mifare card", false, false, {-11},
       labelled_text(ReadMKWeb, 64, {{"M1data:", "block1"}, {" uid:", "uid"}})},
  };
}

}  // namespace serve
