// Who may use the service: the Host header must name the loopback interface
// with our port (a page on a rebound DNS name sends its own name there), and
// a browser request must come from an allowed origin.
#include <algorithm>
#include <cctype>

#include "serve.h"

namespace serve {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Characters a host name or an IPv6 literal may hold.
bool host_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

std::optional<std::string> normalise_origin(std::string_view url) {
  const std::string u = lower(url);
  std::string scheme;
  if (u.rfind("http://", 0) == 0) scheme = "http";
  else if (u.rfind("https://", 0) == 0) scheme = "https";
  else return std::nullopt;
  std::string_view rest = std::string_view(u).substr(scheme.size() + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // "https://a.example/" names the same origin
  if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;

  std::string_view host = rest, port;
  if (rest.front() == '[') {  // IPv6 literal
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (!host_chars(host) || (host.front() != '[' && host.find_first_of(":[]") != std::string_view::npos))
    return std::nullopt;
  if (!port.empty() || rest.back() == ':') {
    if (!all_digits(port) || port.size() > 5) return std::nullopt;
    const long p = std::stol(std::string(port));
    if (p < 1 || p > 65535) return std::nullopt;
    if ((scheme == "http" && p == 80) || (scheme == "https" && p == 443)) port = {};
  }
  std::string out = scheme + "://" + std::string(host);
  if (!port.empty()) out += ":" + std::to_string(std::stol(std::string(port)));
  return out;
}

std::vector<std::string> own_origins(int port) {
  const std::string suffix = port == 80 ? "" : ":" + std::to_string(port);
  return {"http://127.0.0.1" + suffix, "http://localhost" + suffix, "http://[::1]" + suffix};
}

bool host_allowed(std::string_view host, int port) {
  const std::string h = lower(host);
  const std::string p = ":" + std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (h == name + p) return true;
    if (port == 80 && h == name) return true;  // the default port may be left out
  }
  return false;
}

bool origin_allowed(std::string_view origin, bool has_origin, std::string_view fetch_site,
                    const std::vector<std::string>& allowed) {
  if (has_origin) return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
  // No Origin: a program that is not a browser, or a browser's same-origin
  // GET. Browsers also say where a request comes from in Sec-Fetch-Site; a
  // request another site's page caused (an image, a link) is refused.
  return fetch_site.empty() || fetch_site == "same-origin" || fetch_site == "none";
}

}  // namespace serve
