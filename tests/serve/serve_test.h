// Shared pieces of the service tests: the service running in this test
// program on a free loopback port against the virtual reader, a plain
// socket client for requests that an HTTP library would not send (or would
// mend), and a recorder of the service's queue events.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "korvan.h"
#include "serve/serve.h"
#include "testing/testing.h"

namespace servetest {

namespace fs = std::filesystem;
using serve::json;

// The queue events the service reported, in order; tests wait for one to
// happen instead of waiting for time to pass.
class Events {
 public:
  void operator()(serve::Event e, const std::string& name) {
    {
      std::lock_guard lock(m_);
      seen_.emplace_back(e, name);
    }
    cv_.notify_all();
  }
  // Waits until `e` has happened to `name` (`times` times in all). The
  // limit only keeps a broken service from hanging the test run.
  ::testing::AssertionResult wait(serve::Event e, const std::string& name, int times = 1) {
    std::unique_lock lock(m_);
    const bool ok = cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_locked(e, name) >= times; });
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "event " << static_cast<int>(e) << " for " << name << " never came";
  }
  void clear() {
    std::lock_guard lock(m_);
    seen_.clear();
  }
  int count(serve::Event e, const std::string& name) {
    std::lock_guard lock(m_);
    return count_locked(e, name);
  }

 private:
  int count_locked(serve::Event e, const std::string& name) const {
    int n = 0;
    for (const auto& [ev, nm] : seen_) n += ev == e && nm == name;
    return n;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<serve::Event, std::string>> seen_;
};

// A read that holds the reader until the test opens the gate (or the read
// is asked to stop): the reader stays busy for exactly as long as a test
// needs.
class Gate {
 public:
  serve::Endpoint endpoint(const std::string& name, bool waits = false) {
    return {name, name, waits, false, {}, [this](long, std::stop_token stop) { return hold(stop); }};
  }
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool stop_seen() {
    std::lock_guard lock(m_);
    return stop_seen_;
  }

 private:
  serve::Outcome hold(std::stop_token stop) {
    std::unique_lock lock(m_);
    // The service asks a read that waits for the cardholder to stop through
    // the token; this read ends its wait when asked.
    std::stop_callback wake(stop, [this] { cv_.notify_all(); });
    cv_.wait(lock, [&] { return open_ || stop.stop_requested(); });
    stop_seen_ = stop.stop_requested();
    return stop_seen_ ? serve::Outcome::failed(-1, "stopped") : serve::Outcome::ok({{"gate", "passed"}});
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  bool stop_seen_ = false;
};

// One HTTP exchange over a plain socket: the request exactly as written.
class RawClient {
 public:
  explicit RawClient(int port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One response: its head and the Content-Length bytes of body that follow
  // (or everything until the server closes the connection).
  std::string receive() {
    std::string out;
    char buf[4096];
    for (;;) {
      const auto head_end = out.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = out.find("\r\nContent-Length: ");
        if (at != std::string::npos && at < head_end &&
            out.size() >= head_end + 4 + std::stoul(out.substr(at + 18, head_end - at - 18)))
          break;
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A response as received: status, header lines, body.
struct RawResponse {
  int status = 0;
  std::string head, body;
  static RawResponse parse(const std::string& text) {
    RawResponse r;
    const auto end = text.find("\r\n\r\n");
    r.head = text.substr(0, end);
    if (end != std::string::npos) r.body = text.substr(end + 4);
    if (text.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(text.c_str() + 9);
    return r;
  }
  // The value of header `name` (written as the service writes it), or "".
  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const auto at = head.find(key);
    if (at == std::string::npos) return "";
    const auto from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
  json body_json() const { return json::parse(body, nullptr, false); }
};

// The service on a free port of 127.0.0.1 and [::1], in a working directory
// of the test's own (the identity photo passes through it), over a virtual
// reader with its default cards.
class ServeTest : public ksim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    old_dir_ = fs::current_path();
    std::string templ = (fs::temp_directory_path() / "korvan-serve-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    fs::current_path(dir_);
  }
  void TearDown() override {
    service_.reset();
    fs::current_path(old_dir_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    SimTest::TearDown();
  }

  // Starts the service; `tune` may change its options first.
  void start(const std::function<void(serve::Options&)>& tune = {}) {
    serve::Options o;
    o.port = 0;
    o.log_requests = false;
    o.observer = std::ref(events_);
    if (tune) tune(o);
    service_ = std::make_unique<serve::Service>(std::move(o));
    std::string error;
    ASSERT_TRUE(service_->start(&error)) << error;
    port_ = service_->port();
    bus().clear_logs();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string own_origin() const { return "http://" + host(); }

  // POST of a read as a program sends it (no Origin).
  httplib::Result post(const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", port_);
    return c.Post(path.c_str(), headers, "", 0, "");
  }
  // A request exactly as written; `head` holds the request line and the
  // header lines, each ending in CRLF.
  RawResponse raw(const std::string& head, const std::string& body = "") {
    RawClient c(port_);
    EXPECT_TRUE(c.connected());
    c.send(head + "Connection: close\r\n\r\n" + body);
    return RawResponse::parse(c.receive());
  }

  // Nothing reached the reader: no report, not even a libusb call.
  ::testing::AssertionResult reader_untouched() {
    if (bus().calls.empty() && bus().transcript.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the reader saw " << (bus().calls.empty() ? "" : bus().calls.front())
                                         << " and " << bus().transcript.size() << " reports";
  }

  std::unique_ptr<serve::Service> service_;
  Events events_;
  int port_ = 0;
  fs::path dir_, old_dir_;
};

}  // namespace servetest
