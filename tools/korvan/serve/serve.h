// korvan serve: the card reads of the library as a small HTTP/JSON service on
// the loopback interface, for browser-based counter systems.
//
// Every read is a row of an endpoint table: a name (the path is /v1/<name>),
// the library call that does the read, and the library results that mean
// "no card". The service runs each read on one worker thread (the library
// serves one reader and one calling thread at a time), opening the reader
// for the read and closing it afterwards.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace serve {

// Objects keep their members in the order they were written.
using json = nlohmann::ordered_json;

// How a read ended, as the client sees it.
enum class Failure {
  None,        // 200, the fields
  NoReader,    // 503, no reader could be opened
  NoCard,      // 422, the library answered one of the row's "no card" results
  ReadFailed,  // 502, any other non-zero library result
  Busy,        // 503, the queue was full or the wait for the reader ran out
  Cancelled,   // the client went away while its read ran; nothing is sent
  Internal,    // 500, the read threw (memory ran out)
};

struct Outcome {
  int code = 0;          // the library's result
  std::string message;   // the library's message text, when it wrote one
  json fields = json::object();  // named neither "code" nor "message" (those are the two above)
  Failure failure = Failure::None;

  static Outcome ok(json fields) {
    Outcome o;
    o.fields = std::move(fields);
    return o;
  }
  // A non-zero library result; the service tells "no card" from other
  // failures by the row's list.
  static Outcome failed(int code, std::string message) {
    Outcome o;
    o.code = code;
    o.message = std::move(message);
    o.failure = Failure::ReadFailed;
    return o;
  }
};

// One read on an open reader, run on the reader's worker thread. `stop` is
// requested, from another thread, when the client goes away while the read
// runs. The library serves one calling thread, so no library call may be made
// from a std::stop_callback or any thread but the worker: a read that waits
// for the cardholder (a swipe, a scan) waits in short library calls and looks
// at `stop` between them.
using Read = std::function<Outcome(long handle, std::stop_token stop)>;

struct Endpoint {
  std::string name;   // path /v1/<name>
  std::string title;  // button text of the built-in page
  bool waits = false;             // waits for the cardholder; the page offers to cancel
  bool reports_absence = false;   // answers 200 {"present":false} when no reader opens
  std::vector<int> no_card;       // library results that mean "no card"
  Read read;
};

// The reads the library offers, in the order the page shows them.
std::vector<Endpoint> card_reads();

// ---------------------------------------------------------------- adapters
//
// Most card-level entry points answer one text in a caller's buffer: a
// labelled plain text ("BankCardNo:" and the number) or a JSON text, and a
// message in the same buffer on failure. These turn such a call into a Read.

// One labelled part of an answer text: the value runs from after `prefix` up
// to the next label's prefix (or the end). A single label with an empty
// prefix takes the whole text.
struct Label {
  std::string prefix;
  std::string field;
};
using WebCall = int (*)(long, char*);

// The fields of a labelled text; empty when a label is missing or out of
// order.
std::optional<json> split_labelled(std::string_view text, const std::vector<Label>& labels);
// A read through `call` with a zeroed buffer of `size` bytes: 0 gives the
// labelled fields (an answer that does not match them is a failure with
// KORVAN_E_HEADER), anything else a failure with the buffer's text as the
// message.
Read labelled_text(WebCall call, std::size_t size, std::vector<Label> labels);
// The same for a call that answers a JSON object: its members become the
// fields.
Read json_text(WebCall call, std::size_t size);

// ---------------------------------------------------------------- the service

// What the service reports as requests pass through it (for monitoring and
// tests). `name` is the endpoint's name.
enum class Event { Queued, Started, Finished, Dropped, Refused, Cancelled };
using Observer = std::function<void(Event, const std::string& name)>;

struct Options {
  int port = 47321;                       // 0: any free port (see Service::port)
  std::vector<std::string> allow_origins; // further origins, e.g. "https://counter.example"
  std::size_t queue = 4;                  // reads waiting for the reader, beyond the one running
  std::chrono::milliseconds queue_wait{30000};  // longest wait for the reader before 503
  bool ipv6 = true;                       // also listen on [::1]
  bool log_requests = true;               // one line per request on standard error
  bool log_data = false;                  // also the answers (card data): only when asked
  std::function<void(const std::string&)> log;  // where log lines go (default: standard error)
  std::vector<Endpoint> endpoints = card_reads();
  Observer observer;
};

class Service {
 public:
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds 127.0.0.1 (and ::1) and starts serving; false with a message when
  // the port cannot be had.
  bool start(std::string* error);
  // The port served (after start).
  int port() const;
  // Whether [::1] is served as well.
  bool serving_ipv6() const;
  // Ends the running read's wait, answers the queued ones 503, closes.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- access rules

// The origin of an http or https URL in the form a browser sends in Origin:
// lower-case scheme and host, no default port, no path. Empty when the text
// is not such a URL (a path, query, user name, other scheme, "null", "*").
std::optional<std::string> normalise_origin(std::string_view url);
// The origins of the built-in page on `port`.
std::vector<std::string> own_origins(int port);
// Whether a Host header names the loopback interface or localhost with the
// served port (the defence against DNS rebinding).
bool host_allowed(std::string_view host, int port);
// Whether a request may go on, from its Origin and Sec-Fetch-Site headers
// (empty when absent): an Origin must be one of `allowed`; a request without
// one must not come from another site's page.
bool origin_allowed(std::string_view origin, bool has_origin, std::string_view fetch_site,
                    const std::vector<std::string>& allowed);

// The built-in page; `autoread` names an endpoint to read on load (or is
// empty).
std::string page_html(const std::string& autoread);
extern const char* const kPageScript;
extern const char* const kPageStyle;

}  // namespace serve
