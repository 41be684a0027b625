/*
 * Holds one process-wide bus of simulated readers and carries each HID feature-report transfer
 * between the host side and a device's Reader. Bus::get hands out a single heap instance, and
 * reset or configure_from_env fills it; the latter reads the KORVAN_SIM profile and builds Devices
 * through add_reader. Each Device's reader takes its clock and violation sink from the bus, so
 * readers share the bus time and log. Device::feature_transfer applies the armed Faults before the
 * reader and appends every transfer to the shared transcript, which sent, received,
 * transcript_tail and write_transcript read back. Violations of devices removed by reset are kept
 * so that all_violations can merge them with current ones by time.
 */
#include "ksim/bus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <ctime>

namespace ksim {

Bus& Bus::get() {
  static Bus* b = new Bus;  // never destroyed: the stand-in may be used at exit
  return *b;
}

// The kind comes from the identity: 072f:90d5 gets the keyboard-mode modules and any other
// identity the card-reader ones, chosen with an empty Profile.
Device::Device(std::uint16_t vid, std::uint16_t pid, std::string name)
    : Device(vid, pid, modules_for(is_keyboard_reader(vid, pid)), std::move(name)) {}

Device::Device(std::uint16_t vid, std::uint16_t pid, const std::vector<std::string>& modules, std::string name)
    : vid(vid), pid(pid), label(std::move(name)), reader(modules) {
  // An empty label becomes the identity in lowercase four-digit hex, e.g. vid 0x422F and pid
  // 0x4771 give "422f:4771".
  if (label.empty()) {
    char b[16];
    std::snprintf(b, sizeof b, "%04x:%04x", vid, pid);
    label = b;
  }
  reader.label = label;
  // Both callbacks look the bus up through Bus::get at call time, so readers always use the bus
  // state current when they read the clock or report.
  reader.clock = [] { return Bus::get().now(); };
  reader.on_violation = [](const Violation& v) { Bus::get().log_violation(v); };
}

// The file is opened in append mode and closed again for each violation, so each line is written
// out before the next; an empty path or a file that cannot be opened drops the line silently.
void Bus::log_violation(const Violation& v) const {
  if (violation_log_path.empty()) return;
  if (std::FILE* f = std::fopen(violation_log_path.c_str(), "a")) {
    std::fprintf(f, "%s\n", to_string(v).c_str());
    std::fclose(f);
  }
}

namespace {
// Seconds times 1,000,000 plus nanoseconds divided by 1,000: 2 s and 500,000 ns give 2,000,500 µs.
std::uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}
// Start of bus time under the real clock; reset moves it, so now() counts from the latest reset.
std::uint64_t g_epoch_us = 0;
}  // namespace

std::uint64_t Bus::now() const { return real_clock ? monotonic_us() - g_epoch_us : now_us; }

// The device violations are copied out before devices.clear() destroys their readers.
void Bus::reset() {
  ++generation;
  for (auto& d : devices)
    retired_violations.insert(retired_violations.end(), d->reader.violations.begin(), d->reader.violations.end());
  g_epoch_us = monotonic_us();
  devices.clear();
  calls.clear();
  call_threads.clear();
  transcript.clear();
  init_result = 0;
  device_list_result = 0;
  live_contexts = live_handles = live_device_lists = 0;
  now_us = 0;
  configured_ = true;
}

Device& Bus::add_bare_reader(std::uint16_t vid, std::uint16_t pid, const Profile& p) {
  configured_ = true;
  // Counts devices already present with the same identity, so a second 422f:4771 is labelled
  // "422f:4771#2" and a third "422f:4771#3"; the first keeps the plain label.
  int same = 0;
  for (auto& d : devices) same += d->vid == vid && d->pid == pid;
  devices.push_back(std::make_unique<Device>(vid, pid, modules_for(is_keyboard_reader(vid, pid), p)));
  if (same) devices.back()->label += "#" + std::to_string(same + 1);
  // The constructor copied the label into the reader before the suffix was added, so it is copied
  // again here.
  devices.back()->reader.label = devices.back()->label;
  return *devices.back();
}

Device& Bus::add_reader(std::uint16_t vid, std::uint16_t pid, const Profile& p) {
  // Cards are placed only once the reader exists, because populate_modules asks the reader which
  // modules it carries.
  Device& d = add_bare_reader(vid, pid, p);
  populate_modules(d.reader, p);
  return d;
}

namespace {
std::uint16_t hex16(const std::string& s) { return static_cast<std::uint16_t>(std::strtoul(s.c_str(), nullptr, 16)); }
}  // namespace

// Profile keys understood by the core:
//   reader=VID:PID[,VID:PID...]   readers on the bus (default 422f:4771)
//   keyboard=1                    add the keyboard-mode reader (072f:90d5)
//   modules=LIST                  the card readers' modules: names, or +name / -name
//                                 to add to or take from the default set
//   keyboard.modules=LIST         the same for the keyboard-mode reader
//   driver=0                      no kernel driver bound at start
//   cards=none                    no sample cards (modules read their own keys too)
//   busy=N                        busy reports before every reply
//   transcript=FILE               write every report to FILE at exit
//   violations=FILE               append every violation to FILE as it happens
//   profile=FILE                  read further items from FILE
void Bus::configure_from_env() {
  reset();
  std::string text;
  if (const char* env = std::getenv("KORVAN_SIM")) text = env;
  Profile p = Profile::parse(text);
  // The file's items are read first and then overwritten by those in the variable, so the variable
  // wins on duplicate keys; a file that cannot be read adds no items.
  if (p.has("profile")) {
    std::ifstream f(p.get("profile"));
    std::stringstream ss;
    ss << f.rdbuf();
    Profile fromfile = Profile::parse(ss.str());
    for (auto& [k, v] : p.values) fromfile.values[k] = v;
    p = fromfile;
  }
  // Each comma-separated VID:PID is read as hex; an entry without a colon is skipped, and digits
  // strtoul cannot read give 0, with only the low 16 bits kept.
  std::string readers = p.get("reader", "422f:4771");
  std::stringstream rs(readers);
  std::string one;
  while (std::getline(rs, one, ',')) {
    auto colon = one.find(':');
    if (colon == std::string::npos) continue;
    Device& d = add_reader(hex16(one.substr(0, colon)), hex16(one.substr(colon + 1)), p);
    if (p.get("driver", "1") == "0") d.no_kernel_driver();
    d.reader.busy_before_reply = std::atoi(p.get("busy", "0").c_str());
  }
  // The keyboard-mode reader is added after the listed readers and gets neither the driver nor the
  // busy setting.
  if (p.get("keyboard") == "1") add_reader(0x072F, 0x90D5, p);
  violation_log_path = p.get("violations");
  transcript_path = p.get("transcript");
  if (!transcript_path.empty()) {
    // The handler writes the transcript as it stands at exit to the path held then; each call with
    // a path set registers one more handler.
    std::atexit([] { Bus::get().write_transcript(Bus::get().transcript_path); });
  }
}

namespace {

// xorshift64: the hostile reader's answers are reproducible from the seed.
std::uint64_t next_random(std::uint64_t& s) {
  // A zero state would stay zero; feature_transfer draws only when chaos_seed is non-zero.
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

void chaos_report(std::uint64_t& seed, Report& rep) {
  for (auto& b : rep) b = static_cast<std::uint8_t>(next_random(seed));
  // Every byte starts random; pick, from 0 to 15, then shapes the header: 0–6 give marker 0x02 and
  // 7–11 marker 0x82, both with byte 1 set to 0x02 and status 0, except 11 with status 0x16; 12–15
  // leave it random. Picks 3, 4 and 5 also force the length bytes to FF FF, to 00 00 and the low
  // byte to 1.
  const std::uint64_t pick = next_random(seed) % 16;
  // Mostly replies that pass the header checks, so parsers get exercised
  // past them: markers 0x02/0x82, status 0, and lengths of every size.
  if (pick < 12) {
    rep[0] = pick < 7 ? 0x02 : 0x82;
    rep[1] = 0x02;
    rep[2] = pick == 11 ? 0x16 : 0x00;
  }
  if (pick == 3) rep[3] = 0xFF, rep[4] = 0xFF;
  if (pick == 4) rep[3] = 0, rep[4] = 0;
  if (pick == 5) rep[3] = 1;
}

}  // namespace

int Device::feature_transfer(bool out, std::uint16_t value, std::uint8_t* data) {
  // The entry is stamped with the bus time on entry and reaches the transcript only through
  // finish, which every return path calls once.
  TranscriptEntry e{out ? TranscriptEntry::Dir::Out : TranscriptEntry::Dir::In, {}, 0, value, label, Bus::get().now()};
  auto finish = [&](int r) {
    e.result = r;
    Bus::get().transcript.push_back(e);
    return r;
  };
  if (out) {
    // OUT bytes are recorded even when a forced result then keeps them from the reader.
    std::copy_n(data, e.bytes.size(), e.bytes.begin());
    // Each transfer consumes at most one queued result; kPass lets this report through while the
    // queue still advances.
    if (!faults.set_results.empty()) {
      const int r = faults.set_results.front();
      faults.set_results.pop_front();
      if (r != kPass) {  // the reader never sees this report
        reader.note_fault(true);
        return finish(r);
      }
    }
    reader.set_report(data, e.bytes.size());
    return finish(32);
  }
  if (!faults.get_results.empty()) {
    const int r = faults.get_results.front();
    faults.get_results.pop_front();
    if (r != kPass) {
      reader.note_fault(false);
      // A short read copies min(r, 32) bytes of the reader's next report, which the reader then
      // treats as read; r = 10 copies ten bytes. The transcript records the whole 32-byte buffer
      // as it then stands.
      if (r > 0) {  // a short read: part of the current report
        Report rep{};
        if (reader.get_report(rep)) std::copy_n(rep.begin(), std::min(r, 32), data);
        std::copy_n(data, e.bytes.size(), e.bytes.begin());
      }
      return finish(r);
    }
  }
  Report rep{};
  // Chaos comes before no_answer and does not consume the reader's reply; only a reader with
  // nothing queued times out without noting a fault.
  if (faults.chaos_seed != 0) {
    reader.note_fault(false);
    chaos_report(faults.chaos_seed, rep);
  } else if (faults.no_answer) {
    reader.note_fault(false);
    return finish(kNoAnswer);
  } else if (!reader.get_report(rep)) {
    return finish(kNoAnswer);
  }
  std::copy(rep.begin(), rep.end(), data);
  e.bytes = rep;
  return finish(32);
}

// Both keep transcript order and include faulted transfers, whose recorded bytes may be all zero.
std::vector<Report> Bus::sent() const {
  std::vector<Report> v;
  for (auto& e : transcript)
    if (e.dir == TranscriptEntry::Dir::Out) v.push_back(e.bytes);
  return v;
}

std::vector<Report> Bus::received() const {
  std::vector<Report> v;
  for (auto& e : transcript)
    if (e.dir == TranscriptEntry::Dir::In) v.push_back(e.bytes);
  return v;
}

std::string to_string(const TranscriptEntry& e) {
  char t[40];
  // Microseconds split into seconds and a six-digit fraction: 1234 µs prints as 0.001234.
  std::snprintf(t, sizeof t, "%llu.%06llu ", static_cast<unsigned long long>(e.at_us / 1000000),
                static_cast<unsigned long long>(e.at_us % 1000000));
  return t + e.device + (e.dir == TranscriptEntry::Dir::Out ? " >> " : " << ") + hex(e.bytes) + "  (" +
         std::to_string(e.result) + ")";
}

void Bus::write_transcript(const std::string& path) const {
  // Opening with "w" truncates any earlier transcript; a path that cannot be opened writes
  // nothing.
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  for (auto& e : transcript) std::fprintf(f, "%s\n", to_string(e).c_str());
  std::fclose(f);
}

std::vector<Violation> Bus::all_violations() const {
  std::vector<Violation> all = retired_violations;
  for (auto& d : devices) all.insert(all.end(), d->reader.violations.begin(), d->reader.violations.end());
  // A stable sort keeps retired violations ahead of current ones, and each device's own order,
  // where times are equal.
  std::stable_sort(all.begin(), all.end(), [](const Violation& a, const Violation& b) { return a.at_us < b.at_us; });
  return all;
}

std::string Bus::transcript_tail(std::size_t n) const {
  std::string s;
  // With 30 entries and n = 24, from is 6: a line counting 6 earlier transfers precedes the last
  // 24. With n at or above the size, every entry is listed and no count line is written.
  const std::size_t from = transcript.size() > n ? transcript.size() - n : 0;
  if (from > 0) s += "  ... (" + std::to_string(from) + " earlier transfers)\n";
  for (std::size_t i = from; i < transcript.size(); ++i) s += "  " + to_string(transcript[i]) + "\n";
  return s;
}

}  // namespace ksim
