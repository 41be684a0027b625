// The request log: one line per request, and card data only when asked for.
#include "serve_test.h"

namespace {

class ServeLog : public servetest::ServeTest {
 protected:
  // Runs an identity-card read, a Mifare read and a refused request with
  // `log_data`, and returns the log once the service has stopped.
  std::string session(bool log_data) {
    std::string log;
    std::mutex m;
    start([&](serve::Options& o) {
      o.log_requests = true;
      o.log_data = log_data;
      o.log = [&](const std::string& line) {
        std::lock_guard lock(m);
        log += line + "\n";
      };
    });
    EXPECT_EQ(post("/v1/idcard")->status, 200);
    EXPECT_EQ(post("/v1/mifare")->status, 200);
    EXPECT_EQ(post("/v1/idcard", {{"Origin", "https://evil.example"}})->status, 403);
    service_->stop();  // every line is written
    return log;
  }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What a card holds: name, number, the Mifare UID and block, the photo.
const char* const kPersonal[] = {"李明华", "36010219850312003X", "3A9C5E21", "4B4F5256414E", "data:image", "S1ZQSA"};

TEST_F(ServeLog, NothingPersonalUnlessAsked) {
  const std::string log = session(false);
  EXPECT_TRUE(has(log, "korvan serve: POST /v1/idcard 200\n")) << log;
  EXPECT_TRUE(has(log, "korvan serve: POST /v1/mifare 200\n")) << log;
  EXPECT_TRUE(has(log, "korvan serve: POST /v1/idcard 403 (origin https://evil.example)\n")) << log;
  for (const char* p : kPersonal) EXPECT_FALSE(has(log, p)) << p << " in\n" << log;
}

TEST_F(ServeLog, AnswersWhenAskedButNoPhotos) {
  const std::string log = session(true);
  for (const char* p : {"李明华", "36010219850312003X", "3A9C5E21", "4B4F5256414E"}) EXPECT_TRUE(has(log, p)) << p;
  // The packed photo and the picture show as their length only.
  EXPECT_FALSE(has(log, "data:image")) << log;
  EXPECT_FALSE(has(log, "S1ZQSA")) << log;
  EXPECT_TRUE(has(log, "\"BaseData\":\"1368 characters\"")) << log;
}

}  // namespace
