#include "queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace serve {

ReaderQueue::Job::Job(const Endpoint& e) : endpoint(e), done_fd(::eventfd(0, EFD_CLOEXEC)) {}

ReaderQueue::Job::~Job() {
  if (done_fd >= 0) ::close(done_fd);
}

ReaderQueue::ReaderQueue(std::size_t capacity, Run run, Observer observer)
    : capacity_(capacity), run_(std::move(run)), observer_(std::move(observer)), worker_([this] { work(); }) {}

ReaderQueue::~ReaderQueue() { stop(); }

void ReaderQueue::notify(Event e, const Job& job) const {
  if (observer_) observer_(e, job.endpoint.name);
}

std::shared_ptr<ReaderQueue::Job> ReaderQueue::submit(const Endpoint& e) {
  auto job = std::make_shared<Job>(e);
  if (job->done_fd < 0) return nullptr;
  {
    std::lock_guard lock(mutex_);
    // `capacity_` reads may wait behind the one that runs (or is about to).
    if (stopping_ || pending_.size() + (running_ ? 1 : 0) > capacity_) {
      notify(Event::Refused, *job);
      return nullptr;
    }
    pending_.push_back(job);
  }
  notify(Event::Queued, *job);
  wake_.notify_one();
  return job;
}

bool ReaderQueue::drop(const std::shared_ptr<Job>& job, bool only_if_behind) {
  {
    std::lock_guard lock(mutex_);
    if (job->state.load() != State::Queued) return false;
    if (only_if_behind && !running_ && !pending_.empty() && pending_.front() == job) return false;
    pending_.erase(std::remove(pending_.begin(), pending_.end(), job), pending_.end());
    job->state.store(State::Dropped);
  }
  notify(Event::Dropped, *job);
  return true;
}

void ReaderQueue::finish(Job& job, Outcome outcome) {
  job.outcome = std::move(outcome);
  job.state.store(State::Done, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(job.done_fd, &one, sizeof one);
}

void ReaderQueue::work() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      job = pending_.front();
      pending_.pop_front();
      job->state.store(State::Running);
      running_ = job;
    }
    notify(Event::Started, *job);
    Outcome outcome;
    try {
      outcome = run_(job->endpoint, job->stop.get_token());
    } catch (...) {
      outcome = Outcome::failed(-1, "");
      outcome.failure = Failure::Internal;
    }
    const bool cancelled = job->stop.stop_requested();
    finish(*job, std::move(outcome));
    {
      std::lock_guard lock(mutex_);
      running_.reset();
    }
    notify(cancelled ? Event::Cancelled : Event::Finished, *job);
  }
}

ReaderQueue::Waited ReaderQueue::wait(const std::shared_ptr<Job>& job, int conn_fd,
                                      std::chrono::milliseconds queue_wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + queue_wait;
  bool queue_wait_over = false;
  // POLLRDHUP: the client closed its side (a browser tab closed, a fetch
  // aborted). A closed connection also shows as POLLHUP or POLLERR. POLLIN
  // is not asked for: more data from the client (a pipelined request) is no
  // close, and it stays unread until this answer is written.
  pollfd fds[2] = {{job->done_fd, POLLIN, 0}, {conn_fd, POLLRDHUP, 0}};
  // The worker stores the outcome, then the state (release), then writes the
  // eventfd. Reading the state (acquire) once the eventfd says so makes the
  // outcome this thread's to read.
  const auto done = [&job] {
    static_cast<void>(job->state.load(std::memory_order_acquire));
    return Waited::Done;
  };
  for (;;) {
    int timeout = -1;
    if (!queue_wait_over) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    const int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      // poll itself failed: wait for the outcome alone (a blocking eventfd read).
      std::uint64_t v = 0;
      while (::read(job->done_fd, &v, sizeof v) < 0 && errno == EINTR) {
      }
      return done();
    }
    if (fds[0].revents != 0) return done();
    if ((fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      if (!drop(job)) job->stop.request_stop();
      return Waited::ClientGone;
    }
    if (n == 0 && !queue_wait_over) {
      queue_wait_over = true;
      if (drop(job, true)) return Waited::TimedOut;
    }
  }
}

void ReaderQueue::stop() {
  std::deque<std::shared_ptr<Job>> left;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !worker_.joinable()) return;
    stopping_ = true;
    left.swap(pending_);
    if (running_) running_->stop.request_stop();
  }
  wake_.notify_all();
  for (auto& job : left) {
    Outcome o;
    o.failure = Failure::Busy;
    finish(*job, std::move(o));
  }
  if (worker_.joinable()) worker_.join();
}

}  // namespace serve
