// The reader's queue: one worker thread runs every read, one at a time; a
// bounded number of reads wait their turn. A read whose client goes away
// while it waits is taken out before it reaches the reader; one whose client
// goes away while it runs is asked to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "serve.h"

namespace serve {

class ReaderQueue {
 public:
  enum class State { Queued, Running, Done, Dropped };

  struct Job {
    explicit Job(const Endpoint& e);
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    const Endpoint& endpoint;
    std::stop_source stop;
    Outcome outcome;  // valid once state is Done
    std::atomic<State> state{State::Queued};
    int done_fd = -1;  // an eventfd that becomes readable when the job is done
  };

  // How a wait for a job ended.
  enum class Waited {
    Done,        // the outcome is there
    ClientGone,  // the client closed its connection: dropped if it still waited, else asked to stop
    TimedOut,    // still queued when the wait ran out: dropped
  };

  // `run` opens the reader, does the endpoint's read and closes the reader.
  using Run = std::function<Outcome(const Endpoint&, std::stop_token)>;
  ReaderQueue(std::size_t capacity, Run run, Observer observer);
  ~ReaderQueue();
  ReaderQueue(const ReaderQueue&) = delete;
  ReaderQueue& operator=(const ReaderQueue&) = delete;

  // Queues a read; null when `capacity` reads already wait (or the queue is
  // stopping).
  std::shared_ptr<Job> submit(const Endpoint& e);
  // Waits for the job while watching the client's connection `conn_fd` (-1:
  // none to watch). A job still queued after `queue_wait` is dropped; once it
  // runs, the wait lasts until it is done (the library bounds its own waits).
  Waited wait(const std::shared_ptr<Job>& job, int conn_fd, std::chrono::milliseconds queue_wait);
  // Takes a queued job out; false when it already runs or is done. With
  // `only_if_behind`, also false while the job is next and the reader idle:
  // it is about to start, it does not wait behind another read.
  bool drop(const std::shared_ptr<Job>& job, bool only_if_behind = false);
  // Asks the running read to stop, answers the queued ones Busy, ends the
  // worker once the running read has returned.
  void stop();

 private:
  void work();
  void finish(Job& job, Outcome outcome);
  void notify(Event e, const Job& job) const;

  const std::size_t capacity_;
  const Run run_;
  const Observer observer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> pending_;
  std::shared_ptr<Job> running_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace serve
