// The adapters that turn a card-level entry point answering one text (a
// labelled plain text or JSON, with a message in its place on failure) into a
// read of the service, over stand-in entry points.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "serve/serve.h"

namespace {

using serve::json;
using serve::Label;

// An answer text that does not match what the entry point promises is a
// malformed answer: the library's code -100.
constexpr int kMalformed = -100;

// What the stand-in entry point answers: its result, and the bytes it writes
// into the caller's buffer (as many as given, no terminator added).
int g_result = 0;
std::string g_text;
long g_handle = 0;

int stand_in(long handle, char* out) {
  g_handle = handle;
  std::memcpy(out, g_text.data(), g_text.size());
  return g_result;
}

struct Case {
  const char* what;
  std::vector<Label> labels;
  std::size_t size;
  int result;
  std::string text;
  // The outcome: fields on success, or the code and message of a failure.
  bool ok;
  json fields;
  int code;
  std::string message;
};

void expect(const serve::Outcome& o, const Case& c) {
  if (c.ok) {
    EXPECT_EQ(o.failure, serve::Failure::None);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.fields, c.fields);
  } else {
    EXPECT_EQ(o.failure, serve::Failure::ReadFailed);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.fields, json::object());
  }
}

TEST(ServeAdapters, LabelledText) {
  const std::vector<Label> mifare = {{"M1data:", "block1"}, {" uid:", "uid"}};
  const std::vector<Label> bank = {{"BankCardNo:", "cardNumber"}};
  const std::vector<Label> whole = {{"", "track2"}};
  const Case cases[] = {
      {"two labels", mifare, 64, 0, "M1data:4B4F5256414E204D312053414D504C45 uid:3A9C5E21", true,
       {{"block1", "4B4F5256414E204D312053414D504C45"}, {"uid", "3A9C5E21"}}, 0, ""},
      {"one label", bank, 1024, 0, "BankCardNo:6222020200112233445", true, {{"cardNumber", "6222020200112233445"}}, 0,
       ""},
      {"an empty value", bank, 1024, 0, "BankCardNo:", true, {{"cardNumber", ""}}, 0, ""},
      {"Chinese label", {{"扫码数据为：", "barcode"}}, 1024, 0, "扫码数据为：KV-2026", true, {{"barcode", "KV-2026"}}, 0,
       ""},
      {"the whole text", whole, 1024, 0, "3B3630", true, {{"track2", "3B3630"}}, 0, ""},
      // A buffer the entry point fills to its last byte holds no terminator.
      {"a full buffer", whole, 8, 0, "ABCDEFGH", true, {{"track2", "ABCDEFGH"}}, 0, ""},
      {"a failure and its message", bank, 1024, -1, "无卡", false, {}, -1, "无卡"},
      {"a failure without a message", bank, 1024, 252, "", false, {}, 252, ""},
      {"a label missing", mifare, 64, 0, "M1data:4B4F", false, {}, kMalformed, "M1data:4B4F"},
      {"labels out of order", mifare, 64, 0, " uid:3A9C5E21M1data:00", false, {}, kMalformed,
       " uid:3A9C5E21M1data:00"},
      {"another text", bank, 1024, 0, "CardNo:1", false, {}, kMalformed, "CardNo:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_result = c.result;
    g_text = c.text;
    const serve::Read read = serve::labelled_text(stand_in, c.size, c.labels);
    expect(read(7, {}), c);
    EXPECT_EQ(g_handle, 7);
  }
}

TEST(ServeAdapters, JsonText) {
  const Case cases[] = {
      {"an object", {}, 1024, 0, R"({"bizcode":"3001","body":{"name":"张三"}})", true,
       {{"bizcode", "3001"}, {"body", {{"name", "张三"}}}}, 0, ""},
      {"a failure, buffer untouched", {}, 1024, -1, "", false, {}, -1, ""},
      {"not JSON", {}, 1024, 0, R"({"name":"a"b"})", false, {}, kMalformed, R"({"name":"a"b"})"},
      {"not an object", {}, 1024, 0, "[1,2]", false, {}, kMalformed, "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_result = c.result;
    g_text = c.text;
    expect(serve::json_text(stand_in, c.size)(7, {}), c);
  }
}

}  // namespace
