// The HTTP side of korvan serve (cpp-httplib): loopback listeners, the
// access rules applied before anything else, the page, the index and one
// POST route per read.
#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "korvan.h"
#include "queue.h"
#include "serve.h"

namespace serve {

namespace {

// Limits on what a client may send. The reads take no body at all.
constexpr std::size_t kMaxBody = 1024;
constexpr std::size_t kMaxHeaders = 64;
constexpr std::size_t kMaxHeaderBytes = 16384;
constexpr std::size_t kThreads = 16;  // connections served at once, per address

// Message the library's self-contained reads give when no reader opens.
constexpr const char* kNoReaderMessage = "读卡器连接错";

const char* const kJson = "application/json; charset=utf-8";

struct ErrorKind {
  int status;
  const char* error;
  const char* detail;
};

ErrorKind kind_of(Failure f) {
  switch (f) {
    case Failure::NoReader: return {503, "no_reader", "no reader is attached, or another program holds it"};
    case Failure::NoCard: return {422, "no_card", "no card was found"};
    case Failure::ReadFailed: return {502, "read_failed", "the reader or the card did not give the data"};
    case Failure::Busy: return {503, "busy", "the reader is busy with other reads; try again"};
    case Failure::Internal: return {500, "internal", "the read could not be completed"};
    case Failure::Cancelled:
    case Failure::None: break;
  }
  return {500, "internal", "the read could not be completed"};
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), kJson);
}

void send_error(httplib::Response& res, int status, const char* error, const std::string& detail) {
  send_json(res, status, {{"error", error}, {"detail", detail}});
}

// Printable ASCII only, at most `max` characters: what a client sends in a
// path or header may hold anything.
std::string printable(std::string_view s, std::size_t max = 200) {
  std::string out;
  for (unsigned char c : s.substr(0, max)) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  if (s.size() > max) out += "...";
  return out;
}

// ---------------------------------------------------------------- the client's connection
//
// cpp-httplib does not hand a handler its socket. The socket is the one
// open descriptor of this process whose own and peer addresses are the
// request's; the handler watches it to see the client go away.

bool same_address(const sockaddr_storage& a, socklen_t n, const std::string& addr, int port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), n, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return false;
  return addr == host && port == std::atoi(serv);
}

int connection_socket(const httplib::Request& req) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&a), &n) != 0 ||
        !same_address(a, n, req.local_addr, req.local_port))
      continue;
    n = sizeof a;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&a), &n) != 0 ||
        !same_address(a, n, req.remote_addr, req.remote_port))
      continue;
    found = static_cast<int>(fd);
    break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// ---------------------------------------------------------------- the service

struct Service::Impl {
  explicit Impl(Options o) : opt(std::move(o)) {}

  Options opt;
  std::vector<std::string> origins;  // allowed Origin values
  std::unique_ptr<ReaderQueue> queue;
  httplib::Server v4, v6;
  std::thread t4, t6;
  int port = 0;
  bool have_v6 = false;
  bool stopped = false;

  const Endpoint* find(const std::string& name) const {
    for (const auto& e : opt.endpoints)
      if (e.name == name) return &e;
    return nullptr;
  }

  // Runs on the reader's worker: open, read, close.
  Outcome run(const Endpoint& e, std::stop_token stop) const {
    char usb[] = "USB1";
    const long h = ICC_Reader_Open(usb);
    if (h <= 0) {
      Outcome o = e.reports_absence ? Outcome::ok({{"present", false}}) : Outcome{};
      if (!e.reports_absence) o.failure = Failure::NoReader;
      o.code = KORVAN_E_OPEN;
      o.message = kNoReaderMessage;
      return o;
    }
    struct Close {
      long h;
      ~Close() { ICC_Reader_Close(h); }
    } close{h};
    Outcome o = e.read(h, std::move(stop));
    if (o.failure == Failure::ReadFailed && std::count(e.no_card.begin(), e.no_card.end(), o.code) > 0)
      o.failure = Failure::NoCard;
    return o;
  }

  void answer(httplib::Response& res, const Outcome& o) const {
    if (o.failure == Failure::None) {
      json body = {{"code", o.code}};
      if (!o.message.empty()) body["message"] = o.message;
      // "code" and "message" are the library's; a field cannot take them over.
      for (const auto& [k, v] : o.fields.items())
        if (!body.contains(k)) body[k] = v;
      send_json(res, 200, body);
      return;
    }
    const ErrorKind k = kind_of(o.failure);
    json body = {{"error", k.error}};
    if (o.failure != Failure::Busy && o.failure != Failure::Internal) {
      body["code"] = o.code;
      body["message"] = o.message;
    }
    body["detail"] = k.detail;
    send_json(res, k.status, body);
    if (o.failure == Failure::Busy) res.set_header("Retry-After", "1");
  }

  void read(const Endpoint& e, const httplib::Request& req, httplib::Response& res) {
    auto job = queue->submit(e);
    if (!job) {
      Outcome busy;
      busy.failure = Failure::Busy;
      return answer(res, busy);
    }
    switch (queue->wait(job, connection_socket(req), opt.queue_wait)) {
      case ReaderQueue::Waited::Done:
        return answer(res, job->outcome);
      case ReaderQueue::Waited::TimedOut: {
        Outcome busy;
        busy.failure = Failure::Busy;
        return answer(res, busy);
      }
      case ReaderQueue::Waited::ClientGone:
        res.status = 499;  // nobody reads this; the log shows it
        return;
    }
  }

  // ------------------------------------------------------------ access rules

  // Runs before routing on every request: Host, size, Origin, preflight.
  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) const {
    using R = httplib::Server::HandlerResponse;
    if (!host_allowed(req.get_header_value("Host"), port)) {
      send_error(res, 403, "host_not_allowed", "the Host header must name 127.0.0.1, [::1] or localhost with this port");
      return R::Handled;
    }
    std::size_t bytes = 0;
    for (const auto& [k, v] : req.headers) bytes += k.size() + v.size() + 4;
    if (req.headers.size() > kMaxHeaders || bytes > kMaxHeaderBytes) {
      send_error(res, 431, "headers_too_large", "too many or too large header fields");
      return R::Handled;
    }
    if (req.get_header_value<std::uint64_t>("Content-Length") > kMaxBody || req.has_header("Transfer-Encoding")) {
      send_error(res, 413, "too_large", "a request body may hold at most 1024 bytes, with a Content-Length");
      return R::Handled;
    }
    const bool has_origin = req.has_header("Origin");
    const std::string origin = req.get_header_value("Origin");
    // The page itself may be opened from a link on any site: it touches
    // nothing, and it does not read at once when opened that way.
    const bool page = !has_origin && req.method == "GET" && req.path == "/";
    if (!page && !origin_allowed(origin, has_origin, req.get_header_value("Sec-Fetch-Site"), origins)) {
      send_error(res, 403, "origin_not_allowed",
                 has_origin ? "this page's origin may not use the reader (see --allow-origin)"
                            : "a request caused by another site's page");
      return R::Handled;
    }
    if (has_origin) res.set_header("Access-Control-Allow-Origin", origin);
    if (req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method")) {
      // CORS preflight, and the Private Network Access preflight of a page
      // on a public or private address that reaches for this one.
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "GET, POST");
      res.set_header("Access-Control-Allow-Headers", "Content-Type");
      res.set_header("Access-Control-Max-Age", "600");
      if (req.get_header_value("Access-Control-Request-Private-Network") == "true")
        res.set_header("Access-Control-Allow-Private-Network", "true");
      res.set_header("Vary", "Access-Control-Request-Method, Access-Control-Request-Headers, "
                             "Access-Control-Request-Private-Network");
      return R::Handled;
    }
    return R::Unhandled;
  }

  // ------------------------------------------------------------ routes

  json index() const {
    json list = json::array();
    for (const auto& e : opt.endpoints)
      list.push_back({{"name", e.name}, {"path", "/v1/" + e.name}, {"method", "POST"}, {"title", e.title},
                      {"waits", e.waits}});
    return {{"service", "korvan serve"}, {"version", 1}, {"endpoints", list}};
  }

  // One line per request: method, path, status, and the origin of a refused
  // page. Card data only with log_data, and then without the photos.
  void log(const httplib::Request& req, const httplib::Response& res) const {
    if (!opt.log_requests) return;
    std::string line = "korvan serve: " + printable(req.method, 16) + " " + printable(req.path) + " " +
                       std::to_string(res.status);
    if (res.status == 403 && req.has_header("Origin")) line += " (origin " + printable(req.get_header_value("Origin")) + ")";
    if (opt.log_data && req.path.rfind("/v1/", 0) == 0) {
      json body = json::parse(res.body, nullptr, false);
      if (body.is_object())
        for (auto& [k, v] : body.items())
          if (v.is_string() && v.get_ref<const std::string&>().size() > 200)
            v = std::to_string(v.get_ref<const std::string&>().size()) + " characters";
      line += " " + dump(body);
    }
    if (opt.log) opt.log(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
  }

  void install(httplib::Server& s) {
    s.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    // SO_REUSEADDR only: a second service on the same port fails to start
    // instead of sharing the connections (as SO_REUSEPORT would have it).
    s.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    s.set_payload_max_length(kMaxBody);
    s.set_read_timeout(5);
    s.set_write_timeout(5);
    s.set_keep_alive_timeout(2);
    s.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Vary", "Origin"},
    });
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return screen(req, res); });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return;
      switch (res.status) {
        case 404: return send_error(res, 404, "not_found", "no such endpoint (GET /v1 lists them)");
        case 413: return send_error(res, 413, "too_large", "a request body may hold at most 1024 bytes, with a Content-Length");
        case 414: return send_error(res, 414, "uri_too_long", "the request target is too long");
        default: return send_error(res, res.status, "bad_request", "the request was not understood");
      }
    });
    s.set_logger([this](const httplib::Request& req, const httplib::Response& res) { log(req, res); });

    s.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      // ?read=NAME reads at once, for a link or a start-up shortcut at the
      // counter; not when another site's page sent the browser here.
      std::string autoread;
      const std::string site = req.get_header_value("Sec-Fetch-Site");
      if ((site.empty() || site == "none") && find(req.get_param_value("read")) != nullptr)
        autoread = req.get_param_value("read");
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; script-src 'self'; style-src 'self'; img-src data:; connect-src 'self'; "
                     "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
      res.set_content(page_html(autoread), "text/html; charset=utf-8");
    });
    s.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPageScript, "text/javascript; charset=utf-8");
    });
    s.Get("/app.css", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPageStyle, "text/css; charset=utf-8");
    });
    s.Get("/v1", [this](const httplib::Request&, httplib::Response& res) { send_json(res, 200, index()); });
    for (const auto& e : opt.endpoints) {
      const std::string path = "/v1/" + e.name;
      // A read takes no body: the handler that is given a content reader
      // leaves the body unread (a request without Content-Length is fine).
      s.Post(path, [this, &e](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
        read(e, req, res);
      });
      s.Get(path, [](const httplib::Request&, httplib::Response& res) {
        send_error(res, 405, "method_not_allowed", "reads are POST requests");
        res.set_header("Allow", "POST");
      });
    }
    s.Options(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 204;
      res.set_header("Allow", "GET, POST, OPTIONS");
    });
  }

  static void listen(httplib::Server& s, std::thread& t) {
    t = std::thread([&s] { s.listen_after_bind(); });
    // stop() only reaches a server that has begun listening.
    while (!s.is_running()) std::this_thread::yield();
  }
};

Service::Service(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Service::~Service() { stop(); }

bool Service::start(std::string* error) {
  Impl& m = *impl_;
  std::vector<std::string> extra;
  for (const auto& o : m.opt.allow_origins) {
    auto n = normalise_origin(o);
    if (!n) {
      if (error) *error = "not an origin: '" + o + "' (write it as http://host:port or https://host)";
      return false;
    }
    extra.push_back(*n);
  }
  m.install(m.v4);
  m.install(m.v6);
  if (m.opt.port == 0) {
    m.port = m.v4.bind_to_any_port("127.0.0.1");
  } else if (m.v4.bind_to_port("127.0.0.1", m.opt.port)) {
    m.port = m.opt.port;
  }
  if (m.port <= 0) {
    if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(m.opt.port) + " (is the port in use?)";
    return false;
  }
  m.origins = own_origins(m.port);
  m.origins.insert(m.origins.end(), extra.begin(), extra.end());
  m.queue = std::make_unique<ReaderQueue>(
      m.opt.queue, [&m](const Endpoint& e, std::stop_token stop) { return m.run(e, std::move(stop)); },
      m.opt.observer);
  m.have_v6 = m.opt.ipv6 && m.v6.bind_to_port("::1", m.port);
  Impl::listen(m.v4, m.t4);
  if (m.have_v6) Impl::listen(m.v6, m.t6);
  return true;
}

int Service::port() const { return impl_->port; }

bool Service::serving_ipv6() const { return impl_->have_v6; }

void Service::stop() {
  Impl& m = *impl_;
  if (m.stopped) return;
  m.stopped = true;
  if (m.queue) m.queue->stop();
  m.v4.stop();
  m.v6.stop();
  if (m.t4.joinable()) m.t4.join();
  if (m.t6.joinable()) m.t6.join();
}

}  // namespace serve
