#include "ksim/bus.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ksim {

Bus& Bus::get() {
  static Bus* b = new Bus;  // never destroyed: the stand-in may be used at exit
  return *b;
}

void Bus::reset() {
  ++generation;
  devices.clear();
  calls.clear();
  transcript.clear();
  init_result = 0;
  device_list_result = 0;
  live_contexts = live_handles = live_device_lists = 0;
  now_us = 0;
  configured_ = true;
}

Device& Bus::add_bare_reader(std::uint16_t vid, std::uint16_t pid) {
  configured_ = true;
  devices.push_back(std::make_unique<Device>(vid, pid));
  return *devices.back();
}

Device& Bus::add_reader(std::uint16_t vid, std::uint16_t pid, const Profile& p) {
  Device& d = add_bare_reader(vid, pid);
  populate_modules(d.reader, p);
  return d;
}

namespace {
std::uint16_t hex16(const std::string& s) { return static_cast<std::uint16_t>(std::strtoul(s.c_str(), nullptr, 16)); }
}  // namespace

// Profile keys understood by the core:
//   reader=VID:PID[,VID:PID...]   readers on the bus (default 422f:4771)
//   keyboard=1                    add the keyboard-mode reader (072f:90d5)
//   driver=0                      no kernel driver bound at start
//   cards=none                    no sample cards (modules read their own keys too)
//   busy=N                        busy reports before every reply
//   transcript=FILE               write every report to FILE at exit
//   profile=FILE                  read further items from FILE
void Bus::configure_from_env() {
  reset();
  std::string text;
  if (const char* env = std::getenv("KORVAN_SIM")) text = env;
  Profile p = Profile::parse(text);
  if (p.has("profile")) {
    std::ifstream f(p.get("profile"));
    std::stringstream ss;
    ss << f.rdbuf();
    Profile fromfile = Profile::parse(ss.str());
    for (auto& [k, v] : p.values) fromfile.values[k] = v;
    p = fromfile;
  }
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
  if (p.get("keyboard") == "1") add_reader(0x072F, 0x90D5, p);
  transcript_path = p.get("transcript");
  if (!transcript_path.empty()) {
    std::atexit([] { Bus::get().write_transcript(Bus::get().transcript_path); });
  }
}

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

void Bus::write_transcript(const std::string& path) const {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  for (auto& e : transcript)
    std::fprintf(f, "%s %s  (%d)\n", e.dir == TranscriptEntry::Dir::Out ? ">>" : "<<", hex(e.bytes).c_str(), e.result);
  std::fclose(f);
}

}  // namespace ksim
