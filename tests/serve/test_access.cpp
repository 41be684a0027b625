// The access rules as functions: origins written on the command line, the
// Host header, the Origin and Sec-Fetch-Site headers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serve/serve.h"

namespace {

// One row of the origin table: a text as it would be given on the command line, and what
// normalise_origin is expected to return for it.
struct OriginCase {
  const char* input;
  std::optional<std::string> origin;  // as a browser writes it in Origin; empty: refused
};

// The table sets the expected form: scheme and host in lower case, a trailing slash dropped, a
// default port (80 for http, 443 for https) left out, and leading zeros removed from the port, so
// 08080 gives 8080. An input with a path, query, fragment, user, other scheme or broken host or
// port yields no value.
TEST(ServeAccess, OriginsAreWrittenAsBrowsersSendThem) {
  const OriginCase cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://counter.example", "https://counter.example"},
      {"https://counter.example/", "https://counter.example"},
      {"HTTPS://Counter.EXAMPLE:8443", "https://counter.example:8443"},
      // The default port is not written in an Origin header.
      {"http://counter.example:80", "http://counter.example"},
      {"https://counter.example:443", "https://counter.example"},
      {"http://counter.example:443", "http://counter.example:443"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://[::1]", "http://[::1]"},
      {"http://localhost:08080", "http://localhost:8080"},
      // Not an origin: a path, a query, a fragment, a user, another scheme,
      // a wildcard, the opaque origin, a broken port or host.
      {"https://counter.example/app", std::nullopt},
      {"https://counter.example?x=1", std::nullopt},
      {"https://counter.example#top", std::nullopt},
      {"https://user@counter.example", std::nullopt},
      {"ftp://counter.example", std::nullopt},
      {"file:///home/counter/page.html", std::nullopt},
      {"*", std::nullopt},
      {"null", std::nullopt},
      {"counter.example", std::nullopt},
      {"http://", std::nullopt},
      {"http://counter.example:", std::nullopt},
      {"http://counter.example:0", std::nullopt},
      {"http://counter.example:65536", std::nullopt},
      {"http://counter.example:80a", std::nullopt},
      {"http://a:b:c", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[::1]x", std::nullopt},
      {"http://a[b]", std::nullopt},
      {"http://counter example", std::nullopt},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE names the failing input, since one test covers every row.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(serve::normalise_origin(c.input), c.origin);
  }
}

TEST(ServeAccess, OwnOriginsAreTheLoopbackNames) {
  EXPECT_EQ(serve::own_origins(47321),
            (std::vector<std::string>{"http://127.0.0.1:47321", "http://localhost:47321", "http://[::1]:47321"}));
  EXPECT_EQ(serve::own_origins(80), (std::vector<std::string>{"http://127.0.0.1", "http://localhost", "http://[::1]"}));
}

// One Host header value, the port the service listens on, and whether host_allowed accepts that
// pair.
struct HostCase {
  const char* host;
  int port;
  bool allowed;
};

TEST(ServeAccess, HostMustNameTheLoopbackWithThePort) {
  const HostCase cases[] = {
      {"127.0.0.1:47321", 47321, true},
      {"localhost:47321", 47321, true},
      {"LocalHost:47321", 47321, true},
      {"[::1]:47321", 47321, true},
      {"localhost", 80, true},
      {"localhost:80", 80, true},
      {"127.0.0.1", 47321, false},
      {"127.0.0.1:47322", 47321, false},
      {"[::1]", 47321, false},
      // A DNS name an attacker points at 127.0.0.1 (rebinding) is refused
      // whatever it looks like.
      {"counter.example:47321", 47321, false},
      {"127.0.0.1.counter.example:47321", 47321, false},
      {"localhost.counter.example:47321", 47321, false},
      {"localhost.:47321", 47321, false},
      {"127.0.0.2:47321", 47321, false},
      {"0.0.0.0:47321", 47321, false},
      {"[::ffff:127.0.0.1]:47321", 47321, false},
      {"", 47321, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(serve::host_allowed(c.host, c.port), c.allowed);
  }
}

// One request: a description for the trace, the Origin header value, the Sec-Fetch-Site value, and
// the expected decision.
struct RequestCase {
  const char* what;
  const char* origin;  // null: no Origin header
  const char* fetch_site;
  bool allowed;
};

// An Origin header, when present, must equal one allowed origin in scheme, host and port, and
// "null" or an empty value is refused. Without Origin, a request passes when Sec-Fetch-Site is
// empty, same-origin or none, and is refused for cross-site or same-site.
TEST(ServeAccess, OriginAndFetchSiteDecide) {
  // The allowed list as origin_allowed receives it, already in normalised form.
  const std::vector<std::string> allowed = {"http://127.0.0.1:47321", "https://counter.example"};
  const RequestCase cases[] = {
      {"own page", "http://127.0.0.1:47321", "same-origin", true},
      {"allowed origin", "https://counter.example", "cross-site", true},
      {"other origin", "https://evil.example", "cross-site", false},
      {"allowed host, other scheme", "http://counter.example", "cross-site", false},
      {"allowed host, other port", "https://counter.example:8443", "cross-site", false},
      {"opaque origin (sandboxed frame, file page)", "null", "cross-site", false},
      {"empty Origin", "", "", false},
      {"a program that is not a browser", nullptr, "", true},
      {"the browser's own same-origin GET", nullptr, "same-origin", true},
      {"typed into the address bar", nullptr, "none", true},
      {"an image on another site's page", nullptr, "cross-site", false},
      {"a page of a sibling site", nullptr, "same-site", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A null origin becomes an empty string with false for presence, so an absent header stays
    // distinct from the empty Origin row.
    EXPECT_EQ(serve::origin_allowed(c.origin ? c.origin : "", c.origin != nullptr, c.fetch_site, allowed), c.allowed);
  }
}

}  // namespace
