// What the service refuses, and that a refused request never reaches the
// reader; what it lets through, with the CORS answers a browser needs.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "serve_test.h"

namespace {

using servetest::json;
using servetest::RawResponse;

// The service is given this origin in upper case with a trailing slash (see SetUp). It must still
// match the form a browser sends, so both are compared after normalising.
constexpr const char* kAllowed = "https://counter.example";

class ServeRefusals : public servetest::ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    // Only allow_origins is changed. Every other option keeps the fixture's default.
    start([](serve::Options& o) { o.allow_origins = {"HTTPS://Counter.Example/"}; });
  }
};

// {P} in a request is replaced by the service's port, so a rebound name differs from the right
// host only in its name.
struct Refusal {
  const char* what;
  std::string request;  // request line and header lines; {H} stands for the right Host line
  std::string body;
  int status;
  const char* error;
};

// The search restarts from the beginning after each replacement. This ends only because host_line
// never contains "{H}".
std::string with_host(std::string text, const std::string& host_line) {
  for (auto at = text.find("{H}"); at != std::string::npos; at = text.find("{H}"))
    text.replace(at, 3, host_line);
  return text;
}

TEST_F(ServeRefusals, RefusedBeforeTheReader) {
  // One hundred filler fields push the header count past the service's limit, giving 431.
  const std::string many_headers = [] {
    std::string h;
    for (int i = 0; i < 100; ++i) h += "X-Filler-" + std::to_string(i) + ": 1\r\n";
    return h;
  }();
  // The same 9000 bytes serve as an overlong header value (400) and as an overlong target (414).
  const std::string long_value(9000, 'a');
  const Refusal cases[] = {
      {"another origin", "POST /v1/idcard HTTP/1.1\r\n{H}Origin: https://evil.example\r\nContent-Length: 0\r\n", "",
       403, "origin_not_allowed"},
      {"an allowed host on another port", "POST /v1/idcard HTTP/1.1\r\n{H}Origin: https://counter.example:8443\r\n", "",
       403, "origin_not_allowed"},
      {"the opaque origin", "POST /v1/idcard HTTP/1.1\r\n{H}Origin: null\r\n", "", 403, "origin_not_allowed"},
      {"another site's image", "GET /v1/idcard HTTP/1.1\r\n{H}Sec-Fetch-Site: cross-site\r\n", "", 403,
       "origin_not_allowed"},
      {"another origin's preflight",
       "OPTIONS /v1/idcard HTTP/1.1\r\n{H}Origin: https://evil.example\r\nAccess-Control-Request-Method: POST\r\n", "",
       403, "origin_not_allowed"},
      {"a rebound DNS name", "POST /v1/idcard HTTP/1.1\r\nHost: counter.example:{P}\r\nContent-Length: 0\r\n", "", 403,
       "host_not_allowed"},
      {"a rebound name with an allowed origin",
       "POST /v1/idcard HTTP/1.1\r\nHost: counter.example:{P}\r\nOrigin: https://counter.example\r\n", "", 403,
       "host_not_allowed"},
      {"no Host", "POST /v1/idcard HTTP/1.1\r\nContent-Length: 0\r\n", "", 403, "host_not_allowed"},
      {"the page under a rebound name", "GET / HTTP/1.1\r\nHost: evil.example:{P}\r\n", "", 403, "host_not_allowed"},
      {"a body", "POST /v1/idcard HTTP/1.1\r\n{H}Content-Length: 2000\r\n", std::string(2000, 'x'), 413,
       "too_large"},
      {"a body of unknown length", "POST /v1/idcard HTTP/1.1\r\n{H}Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n",
       413, "too_large"},
      {"too many header fields", "POST /v1/idcard HTTP/1.1\r\n{H}" + many_headers, "", 431, "headers_too_large"},
      {"a header line too long", "POST /v1/idcard HTTP/1.1\r\n{H}X-Long: " + long_value + "\r\n", "", 400,
       "bad_request"},
      {"a target too long", "POST /v1/" + long_value + " HTTP/1.1\r\n{H}", "", 414, "uri_too_long"},
      {"a read by GET", "GET /v1/idcard HTTP/1.1\r\n{H}", "", 405, "method_not_allowed"},
      {"no such read", "POST /v1/pin HTTP/1.1\r\n{H}Content-Length: 0\r\n", "", 404, "not_found"},
  };
  // Each refusal is checked four ways: the right status, the right error key, no
  // Access-Control-Allow-Origin header, and a reader the request never reached.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string head = with_host(c.request, "Host: " + host() + "\r\n");
    // Only the first {P} is replaced, and each case holds at most one.
    if (auto at = head.find("{P}"); at != std::string::npos) head.replace(at, 3, std::to_string(port_));
    const RawResponse r = raw(head, c.body);
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_EQ(r.body_json().value("error", ""), c.error) << r.body;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
    EXPECT_TRUE(reader_untouched());
  }
}

struct Allowed {
  const char* what;
  std::string origin;  // "" : no Origin header (a program)
  std::string host;
};

TEST_F(ServeRefusals, AllowedCallersRead) {
  const std::string port = std::to_string(port_);
  const Allowed cases[] = {
      {"a program", "", "127.0.0.1:" + port},
      {"the page at 127.0.0.1", "http://127.0.0.1:" + port, "127.0.0.1:" + port},
      {"the page at localhost", "http://localhost:" + port, "localhost:" + port},
      {"the page at [::1]", "http://[::1]:" + port, "[::1]:" + port},
      {"an origin allowed on the command line", kAllowed, "127.0.0.1:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RawResponse r = raw("POST /v1/mifare HTTP/1.1\r\nHost: " + c.host + "\r\n" +
                              (c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n") + "Content-Length: 0\r\n");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body_json().value("uid", ""), "3A9C5E21");
    // Allow-Origin echoes the caller's Origin exactly, and is empty when none was sent. Vary:
    // Origin is sent in every case, so a cache keeps separate answers per origin.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(r.header("Vary"), "Origin");
  }
}

// The preflight of an allowed origin, including Private Network Access (a
// page on a public address asking to reach the loopback interface).
TEST_F(ServeRefusals, PreflightOfAnAllowedOrigin) {
  struct Case {
    const char* what;
    bool private_network;
  } const cases[] = {{"CORS", false}, {"CORS and private network", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RawResponse r = raw("OPTIONS /v1/idcard HTTP/1.1\r\nHost: " + host() +
                              "\r\nOrigin: https://counter.example\r\nAccess-Control-Request-Method: POST\r\n"
                              "Access-Control-Request-Headers: content-type\r\n" +
                              (c.private_network ? "Access-Control-Request-Private-Network: true\r\n" : ""));
    // A preflight answers 204 with the allowed origin, methods and headers, and never reaches the
    // reader.
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kAllowed);
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type");
    // The private-network allowance appears only when the preflight asks for it.
    EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), c.private_network ? "true" : "");
    EXPECT_TRUE(reader_untouched());
  }
}

// Every answer tells the browser not to keep it, not to guess its type and
// not to show it in another site's frame.
TEST_F(ServeRefusals, EveryAnswerCarriesTheSafetyHeaders) {
  // The unknown path gives an error answer, so the headers are checked on errors as well as on the
  // page and the index.
  for (const std::string target : {"/", "/v1", "/v1/nothing"}) {
    SCOPED_TRACE(target);
    const RawResponse r = raw("GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Cross-Origin-Resource-Policy"), "same-origin");
  }
}

// The listening sockets of this process on the service's port, by the
// address each is bound to.
std::vector<std::string> listening_addresses(int port) {
  std::vector<std::string> out;
  // Each entry in /proc/self/fd is named by its descriptor number. Descriptors that are not
  // sockets fail getsockopt and are skipped.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    int listening = 0;
    socklen_t n = sizeof listening;
    // SO_ACCEPTCONN is nonzero only on a socket that is listening.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) != 0 || !listening) continue;
    sockaddr_storage a{};
    n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
      // The port is stored in network byte order, so ntohs converts it before the comparison.
      if (ntohs(v4.sin_port) != port) continue;
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (a.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
      if (ntohs(v6.sin6_port) != port) continue;
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.push_back(text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The service listens on the loopback addresses and nowhere else.
TEST_F(ServeRefusals, ListensOnTheLoopbackOnly) {
  const auto expected = service_->serving_ipv6() ? std::vector<std::string>{"127.0.0.1", "::1"}
                                                 : std::vector<std::string>{"127.0.0.1"};
  EXPECT_EQ(listening_addresses(port_), expected);
}

// An origin that carries a path is refused when the service starts. start returns false and names
// the value together with the accepted forms.
TEST(ServeStart, RefusesAnOriginThatIsNotOne) {
  serve::Options o;
  o.port = 0;
  o.allow_origins = {"https://counter.example/app"};
  serve::Service s(std::move(o));
  std::string error;
  EXPECT_FALSE(s.start(&error));
  EXPECT_EQ(error, "not an origin: 'https://counter.example/app' (write it as http://host:port or https://host)");
}

// Port 0 lets the first service pick a free port, and the second service then asks for that same
// port.
TEST(ServeStart, RefusesAPortInUse) {
  serve::Options o;
  o.port = 0;
  o.log_requests = false;
  serve::Service first(o);
  ASSERT_TRUE(first.start(nullptr));
  o.port = first.port();
  serve::Service second(o);
  std::string error;
  EXPECT_FALSE(second.start(&error));
  EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(o.port) + " (is the port in use?)");
}

}  // namespace
