#include "ksim/reader.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "ksim/module.h"

namespace ksim {

Reader::Reader() : Reader(modules_for(false)) {}

Reader::Reader(const std::vector<std::string>& modules) { install_modules(*this, modules); }

void Reader::install(const Module& m) {
  installing_ = m.name;
  modules_.push_back(m.name);
  if (m.install) m.install(*this);
  installing_.clear();
}

bool Reader::has_module(const std::string& name) const {
  return std::find(modules_.begin(), modules_.end(), name) != modules_.end();
}

void Reader::on(std::uint8_t code, CommandDef def) {
  def.module = installing_;
  std::vector<CommandDef>& defs = commands_[code];
  for (const CommandDef& other : defs)
    if (!other.takes || !def.takes)
      throw std::logic_error("virtual reader: command " + hex(&code, 1) + " is registered by '" + other.module + "' (" +
                             other.name + ") and '" + def.module + "' (" + def.name +
                             ") without a route: give each a `takes`");
  defs.push_back(std::move(def));
}

void Reader::on_marker(std::uint8_t marker, Framing f) {
  f.module = installing_;
  if (marker == 0x02 || marker == 0x82)
    throw std::logic_error("virtual reader: module '" + f.module + "' asks for the reader's own marker " +
                           hex(&marker, 1));
  if (auto it = framings_.find(marker); it != framings_.end())
    throw std::logic_error("virtual reader: marker " + hex(&marker, 1) + " is framed by both '" + it->second.module +
                           "' and '" + f.module + "'");
  framings_[marker] = std::move(f);
}

std::function<bool(const Reader&)> while_waiting(std::string module) {
  return [module = std::move(module)](const Reader& r) { return r.waiting_module() == module; };
}

void Reader::replace(std::uint8_t code, CommandDef def) {
  def.module = installing_;
  commands_[code] = {std::move(def)};
}

const CommandDef* Reader::route(std::uint8_t code, std::string& why) const {
  auto it = commands_.find(code);
  if (it == commands_.end()) {
    why = "unknown command " + hex(&code, 1);
    return nullptr;
  }
  const std::vector<CommandDef>& defs = it->second;
  if (defs.size() == 1) return &defs.front();
  // A shared code goes to the module that takes it in the present state.
  const CommandDef* pick = nullptr;
  std::string names;
  for (const CommandDef& d : defs) {
    names += (names.empty() ? "" : ", ") + d.module;
    if (!d.takes(*this)) continue;
    if (pick) {
      why = "command " + hex(&code, 1) + " taken by both '" + pick->module + "' and '" + d.module + "'";
      return nullptr;
    }
    pick = &d;
  }
  if (!pick) why = "command " + hex(&code, 1) + " while none of its modules (" + names + ") takes it";
  return pick;
}

void Reader::violation(const std::string& what) { violation(what, broken_run_); }

void Reader::violation(const std::string& what, bool after_fault) {
  violations.push_back(Violation{label, now(), what, after_fault});
  if (on_violation) on_violation(violations.back());
}

std::string to_string(const Violation& v) {
  char t[32];
  std::snprintf(t, sizeof t, "%llu.%06llu s", static_cast<unsigned long long>(v.at_us / 1000000),
                static_cast<unsigned long long>(v.at_us % 1000000));
  return "[" + std::string(t) + " " + v.device + "] " + v.what + (v.after_fault ? " (after an injected fault)" : "");
}

Report Wait::busy_report() {
  Report r{};
  r[0] = 0x02;
  r[1] = 0x02;
  r[2] = kStatusBusy;
  return r;
}

void Reader::begin_wait(Wait w) {
  if (w.module.empty()) w.module = handling_;
  if (w.what.empty()) w.what = w.module + " wait";
  wait_ = std::move(w);
}

void Reader::reset() {
  wait_.reset();
  leave_reply("reset");
  write_fault_ = false;
  partial_.clear();
  partial_reports_ = 0;
}

// Whether the reports still queued are a reply the host left behind. A host
// that gives up while the reader still answers busy (the wide-slot exchange
// does not wait; every wait has a limit) abandons the command instead.
bool Reader::reply_left_unread() const { return !out_.empty() && !gave_busy_; }

// A feature report holds one reply at a time: a new command or a reset
// replaces whatever the host has not read of the last one.
void Reader::leave_reply(const std::string& event) {
  if (reply_left_unread())
    violation(event + " with " + std::to_string(out_.size()) + " of " + std::to_string(reply_reports_) +
                  " reports of the reply to " + reply_to_ + " unread",
              read_fault_);
  read_fault_ = false;
  gave_busy_ = false;
  out_.clear();
  has_current_ = false;
  busy_pending_ = 0;
  rereads_left_ = 0;
  past_end_noted_ = false;
  reply_reports_ = 0;
  reply_to_.clear();
}

void Reader::set_report(const std::uint8_t* data, std::size_t len) {
  Report r{};
  std::copy_n(data, std::min(len, r.size()), r.begin());
  const std::uint8_t marker = r[0];
  if (partial_.empty()) {
    if (auto framed = framings_.find(marker); framed != framings_.end()) {
      // A message of a module's own format: the host is done with the last reply.
      leave_reply("new command");
      const Framing& f = framed->second;
      const std::string name = f.name;
      const auto take = f.report;
      handling_ = f.module;
      std::optional<Response> answer = take(*this, r);
      handling_.clear();
      if (answer) queue(*answer, name);
      return;
    }
    if (marker != 0x02 && marker != 0x82) {
      violation("report with marker " + hex(&marker, 1) + " outside a run", write_fault_);
      return;
    }
    leave_reply("new command");
    partial_.assign(r.begin(), r.end());
    partial_[0] = 0x02;
    partial_reports_ = 1;
  } else {
    if (marker != 0x02 && marker != 0x82) {
      violation("continuation report with marker " + hex(&marker, 1), write_fault_);
      partial_.clear();
      return;
    }
    partial_.insert(partial_.end(), r.begin() + 1, r.end());
    ++partial_reports_;
  }
  if (marker == 0x02) {
    Bytes msg;
    msg.swap(partial_);
    dispatch(std::move(msg), partial_reports_);
  }
}

namespace {
std::size_t reports_for(std::size_t total) { return total <= 32 ? 1 : 1 + (total - 32 + 30) / 31; }
}  // namespace

void Reader::dispatch(Bytes msg, std::size_t reports) {
  // A run that lost a report to an injected fault reaches here joined to
  // the next message: what is wrong with it is the fault's doing.
  broken_run_ = write_fault_;
  write_fault_ = false;
  struct EndOfMessage {
    bool& flag;
    ~EndOfMessage() { flag = false; }
  } end{broken_run_};
  auto fail = [&](const std::string& why, const std::string& who = "") { queue(Response::refused(why), who); };
  if (msg[1] != 0x08 || msg[2] != 0x00) return fail("bad request header " + hex(msg.data(), 3));
  Request req;
  req.n = static_cast<std::uint16_t>(msg[3] | (msg[4] << 8));
  req.code = msg[5];
  req.reports = reports;
  std::string why;
  const CommandDef* routed = route(req.code, why);
  if (!routed) {
    queue(Response::refused(why, Response::error(kStatusUnknownCommand)), "");
    return;
  }
  const CommandDef& def = *routed;
  std::size_t nparams;
  if (def.declared_n >= 0 && req.n != def.declared_n)
    return fail("length field " + std::to_string(req.n) + ", firmware expects " + std::to_string(def.declared_n),
                def.name);
  if (def.param_len) {
    nparams = def.param_len(Bytes(msg.begin() + 6, msg.end()), req);
  } else if (def.declared_n >= 0) {
    nparams = static_cast<std::size_t>(def.params >= 0 ? def.params : std::max(def.declared_n - 1, 0));
  } else {
    if (req.n == 0) return fail("length field 0", def.name);
    nparams = req.n - 1u;
  }
  const std::size_t check_at = 6 + nparams;
  if (check_at >= msg.size()) return fail("message shorter than its length field", def.name);
  std::uint8_t x = 0;
  for (std::size_t i = static_cast<std::size_t>(def.check_from); i < check_at; ++i) x ^= msg[i];
  if (x != msg[check_at])
    return fail("check byte " + hex(&msg[check_at], 1) + ", expected " + hex(&x, 1), def.name);
  // The message takes as many reports as its bytes need, counting the zero
  // bytes the command may carry after its check byte; a report more is
  // stray padding.
  bool fits = false;
  for (int extra = 0; extra <= def.trailing_zeros; ++extra)
    fits = fits || reports_for(check_at + 1 + static_cast<std::size_t>(extra)) == reports;
  if (!fits)
    return fail(std::to_string(check_at + 1) + "-byte frame in " + std::to_string(reports) +
                    " reports: stray padding after the check byte",
                def.name);
  for (std::size_t i = check_at + 1; i < msg.size(); ++i)
    if (msg[i] != 0) return fail("non-zero padding after the check byte", def.name);
  req.params.assign(msg.begin() + 6, msg.begin() + static_cast<std::ptrdiff_t>(check_at));
  msg.resize(check_at + 1);
  req.message = std::move(msg);
  requests.push_back(req);
  // A handler may register commands: it runs on copies.
  const std::string who = def.name;
  const auto handle = def.handle;
  handling_ = def.module;
  Response answer = handle(*this, requests.back());
  handling_.clear();
  queue(answer, who);
}

std::vector<Report> standard_reports(std::uint8_t status, const Bytes& answer) {
  // The length field has 16 bits: an answer longer than it can announce goes
  // out cut to what it announces (its length modulo 65,536), so the host
  // is never sent more reports than it is told of.
  const Bytes cut = answer.size() > 0xFFFF ? Bytes(answer.begin(), answer.begin() + (answer.size() & 0xFFFF)) : Bytes();
  const Bytes& data = answer.size() > 0xFFFF ? cut : answer;
  std::vector<Report> reps;
  Report r{};
  if (status != 0 || data.size() <= 27) {
    r[0] = 0x02;
    r[1] = 0x02;
    r[2] = status;
    r[3] = static_cast<std::uint8_t>(data.size());
    if (status == 0) std::copy(data.begin(), data.end(), r.begin() + 5);
    reps.push_back(r);
    return reps;
  }
  r[0] = 0x82;
  r[1] = 0x02;
  r[2] = 0;
  r[3] = static_cast<std::uint8_t>(data.size() & 0xFF);
  r[4] = static_cast<std::uint8_t>(data.size() >> 8);
  std::copy_n(data.begin(), 27, r.begin() + 5);
  reps.push_back(r);
  for (std::size_t pos = 27; pos < data.size(); pos += 31) {
    Report c{};
    const std::size_t n = std::min<std::size_t>(31, data.size() - pos);
    c[0] = pos + n < data.size() ? 0x82 : 0x02;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, c.begin() + 1);
    reps.push_back(c);
  }
  return reps;
}

std::optional<Response> expect_params(const Request& q, std::size_t count, Response answer) {
  if (q.params.size() == count) return std::nullopt;
  const std::size_t n = q.params.size();
  return Response::refused(std::to_string(n) + (n == 1 ? " parameter byte" : " parameter bytes") +
                               ", firmware expects " + std::to_string(count),
                           std::move(answer));
}

void Reader::queue(const Response& r, const std::string& who) {
  if (!r.refusal.empty()) violation(who.empty() ? r.refusal : who + ": " + r.refusal);
  reply_to_ = who.empty() ? "a refused frame" : who;
  rereads_left_ = r.rereads;
  busy_pending_ = busy_before_reply + r.busy;
  switch (r.layout) {
    case Response::Layout::None:
      busy_pending_ = 0;
      return;
    case Response::Layout::Raw:
      out_.insert(out_.end(), r.raw.begin(), r.raw.end());
      break;
    case Response::Layout::FromByte4: {
      Report rep{};
      rep[0] = 0x02;
      rep[1] = 0x02;
      rep[2] = r.status;
      rep[3] = static_cast<std::uint8_t>(r.data.size());
      std::copy_n(r.data.begin(), std::min<std::size_t>(r.data.size(), 28), rep.begin() + 4);
      out_.push_back(rep);
      break;
    }
    case Response::Layout::Standard:
      for (const Report& rep : standard_reports(r.status, r.data)) out_.push_back(rep);
      break;
  }
  reply_reports_ = out_.size();
}

bool Reader::get_report(Report& out) {
  // A wait answers when nothing else is to be read: busy until its poll has
  // the answer, which is then the reply.
  if (wait_ && out_.empty() && busy_pending_ == 0 && !stay_busy) {
    std::optional<Response> done = wait_->poll(*this, now());
    if (!done) {
      out = wait_->busy;
      gave_busy_ = true;
      return true;
    }
    const std::string what = wait_->what;
    wait_.reset();
    queue(*done, what);
  }
  if (stay_busy || busy_pending_ > 0) {
    if (busy_pending_ > 0) --busy_pending_;
    out = Report{};
    out[0] = 0x02;
    out[1] = 0x02;
    out[2] = kStatusBusy;
    gave_busy_ = true;
    return true;
  }
  gave_busy_ = false;
  if (!out_.empty()) {
    current_ = out_.front();
    out_.pop_front();
    has_current_ = true;
    out = current_;
    return true;
  }
  if (!has_current_) {
    if (!past_end_noted_) violation("read with no reply to read");
    past_end_noted_ = true;
    return false;
  }
  // A feature report reads back its current value until the next command:
  // the host gets the last report again, which only a command that is read
  // twice by its protocol expects.
  if (rereads_left_ > 0) {
    --rereads_left_;
  } else if (!past_end_noted_) {
    violation("read past the end of the reply to " + reply_to_ + " (" + std::to_string(reply_reports_) +
              " report" + (reply_reports_ == 1 ? "" : "s") + ")");
    past_end_noted_ = true;
  }
  out = current_;
  return true;
}

std::string hex(const std::uint8_t* p, std::size_t n, const char* sep) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    if (i && sep) s += sep;
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

Bytes unhex(const std::string& s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) hi = v;
    else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace ksim
