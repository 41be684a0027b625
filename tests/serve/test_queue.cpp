// One read at a time: a read that holds the reader (the gate) and the reads
// that come while it runs.
#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "cards/idcard.h"
#include "serve_test.h"

namespace {

using servetest::json;
using servetest::RawResponse;
using serve::Event;

class ServeQueue : public servetest::ServeTest {
 protected:
  void start_with(std::size_t queue, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    service_.reset();
    gate_ = std::make_unique<servetest::Gate>();
    events_.clear();
    start([&](serve::Options& o) {
      o.queue = queue;
      o.queue_wait = wait;
      o.endpoints.push_back(gate_->endpoint("gate"));
      o.endpoints.push_back(gate_->endpoint("swipe", true));
    });
  }
  std::future<httplib::Result> post_async(const std::string& path) {
    return std::async(std::launch::async, [this, path] { return post(path); });
  }
  // The read `running` holds the reader and `waiting` waits behind it.
  std::pair<std::future<httplib::Result>, std::future<httplib::Result>> hold_and_queue(const std::string& running,
                                                                                       const std::string& waiting) {
    auto first = post_async("/v1/" + running);
    EXPECT_TRUE(events_.wait(Event::Started, running));
    auto second = post_async("/v1/" + waiting);
    EXPECT_TRUE(events_.wait(Event::Queued, waiting));
    return {std::move(first), std::move(second)};
  }
  // The identity-card module was not asked for a card.
  bool id_module_idle() { return !reader().ext<ksim::idcard::IdModule>().found; }

  std::unique_ptr<servetest::Gate> gate_;
};

// A second tab's read waits for the first and then gets its own answer.
TEST_F(ServeQueue, ASecondReadWaitsItsTurn) {
  start_with(4);
  auto [first, second] = hold_and_queue("gate", "mifare");
  EXPECT_TRUE(bus().transcript.empty()) << "the second read reached the reader while the first ran";
  gate_->open();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(json::parse(a->body), json({{"code", 0}, {"gate", "passed"}}));
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(json::parse(b->body).value("uid", ""), "3A9C5E21");
}

// The library serves one calling thread: reads that come at once from
// several clients all reach it from one thread (not the test's, not the
// connections'), one open-read-close after the other.
TEST_F(ServeQueue, EveryLibraryCallIsMadeOnOneThread) {
  start_with(4);
  std::vector<std::future<httplib::Result>> tabs;
  for (const char* name : {"reader", "idcard", "mifare", "reader"}) tabs.push_back(post_async(std::string("/v1/") + name));
  for (auto& t : tabs) {
    auto r = t.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  const auto& calls = bus().calls;
  const auto& threads = bus().call_threads;
  ASSERT_EQ(threads.size(), calls.size());
  ASSERT_FALSE(threads.empty());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  const auto other = std::find_if(threads.begin(), threads.end(), [&](auto id) { return id != threads.front(); });
  EXPECT_TRUE(other == threads.end()) << calls[static_cast<std::size_t>(other - threads.begin())]
                                       << " came from another thread";
  // Each read opens and closes the reader before the next one opens it.
  int open = 0, reads = 0;
  for (const auto& c : calls) {
    if (c == "libusb_init") {
      EXPECT_EQ(open, 0) << "a read began while another had the reader";
      ++open;
      ++reads;
    } else if (c == "libusb_exit") {
      --open;
    }
  }
  EXPECT_EQ(open, 0);
  EXPECT_EQ(reads, 4);
}

struct BusyCase {
  const char* what;
  std::size_t queue;
  std::chrono::milliseconds wait;
  Event event;  // what happens to the waiting read
};

// A read that cannot wait is answered 503 at once and never reaches the
// reader: the queue is full, or its wait for the reader is over.
TEST_F(ServeQueue, BusyReaderAnswers503) {
  const BusyCase cases[] = {
      {"queue full", 0, std::chrono::seconds(30), Event::Refused},
      {"wait over", 4, std::chrono::milliseconds(0), Event::Dropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_with(c.queue, c.wait);
    auto first = post_async("/v1/gate");
    ASSERT_TRUE(events_.wait(Event::Started, "gate", 1));
    const auto r = raw("POST /v1/idcard HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 0\r\n");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("Retry-After"), "1");
    EXPECT_EQ(r.body_json(), json({{"error", "busy"}, {"detail", "the reader is busy with other reads; try again"}}));
    EXPECT_EQ(events_.count(c.event, "idcard"), 1);
    gate_->open();
    EXPECT_EQ(first.get()->status, 200);
    EXPECT_EQ(events_.count(Event::Started, "idcard"), 0);
    EXPECT_TRUE(id_module_idle());
  }
}

// A client that goes away while its read waits: the read is taken out of the
// queue and the reader never sees it.
TEST_F(ServeQueue, AReadWhoseClientLeftIsDropped) {
  start_with(4);
  auto first = post_async("/v1/gate");
  ASSERT_TRUE(events_.wait(Event::Started, "gate"));
  {
    servetest::RawClient tab(port_);
    ASSERT_TRUE(tab.send("POST /v1/idcard HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(events_.wait(Event::Queued, "idcard"));
  }  // the tab closes
  ASSERT_TRUE(events_.wait(Event::Dropped, "idcard"));
  gate_->open();
  EXPECT_EQ(first.get()->status, 200);
  // The next read runs at once: nothing is left in the queue.
  EXPECT_EQ(post("/v1/mifare")->status, 200);
  EXPECT_EQ(events_.count(Event::Started, "idcard"), 0);
  EXPECT_TRUE(id_module_idle());
}

// A read that waits for the cardholder is asked to stop when its client
// closes the request, and the reader is free for the next one.
TEST_F(ServeQueue, AWaitingReadStopsWhenItsClientLeaves) {
  start_with(4);
  {
    servetest::RawClient tab(port_);
    ASSERT_TRUE(tab.send("POST /v1/swipe HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(events_.wait(Event::Started, "swipe"));
  }
  ASSERT_TRUE(events_.wait(Event::Cancelled, "swipe"));
  EXPECT_TRUE(gate_->stop_seen());
  EXPECT_EQ(post("/v1/mifare")->status, 200);
}

// Stopping the service ends the running read's wait and answers the waiting
// ones, so nothing hangs.
TEST_F(ServeQueue, StopAnswersEveryRead) {
  start_with(4);
  auto [first, second] = hold_and_queue("swipe", "idcard");
  service_->stop();
  EXPECT_TRUE(gate_->stop_seen());
  auto b = second.get();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 503);
  EXPECT_EQ(json::parse(b->body).value("error", ""), "busy");
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(id_module_idle());
}

}  // namespace
