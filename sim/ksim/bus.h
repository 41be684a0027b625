// A USB bus of simulated devices behind a stand-in for the libusb-1.0 API,
// with fault injection, a call log, a transcript of every report and a
// virtual clock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ksim/module.h"
#include "ksim/reader.h"

namespace ksim {

// One report transfer as seen on the wire.
struct TranscriptEntry {
  enum class Dir { Out, In } dir;
  Report bytes{};
  int result = 0;        // what the transfer returned to the host
  std::uint16_t value = 0;  // wValue of the control transfer
  std::string device;       // the device's label ("422f:4771")
  std::uint64_t at_us = 0;  // bus time of the transfer
};
// "0.001234 422f:4771 >> 02 08 00 ...  (32)"
std::string to_string(const TranscriptEntry& e);

// In a queue of forced transfer results: let this transfer through unchanged.
constexpr int kPass = 1000;

// Faults a test can arm on a device.
struct Faults {
  // Results forced on the next SET_REPORT / GET_REPORT transfers, in order
  // (0 = the transfer moves nothing; negative = a libusb error; kPass = no
  // fault for this one). A forced result on a write means the reader never
  // sees the report.
  std::deque<int> set_results;
  std::deque<int> get_results;
  bool no_answer = false;  // every GET_REPORT times out
  // Hostile reader: when non-zero, every GET_REPORT answers pseudo-random
  // bytes drawn from this seed (mostly well-formed headers with random
  // lengths, markers and data), whatever was asked.
  std::uint64_t chaos_seed = 0;
  bool open_fails = false; // libusb_open_device_with_vid_pid finds it but cannot open it
  int claim = 0, release = 0, reset = 0, attach = 0, detach = 0;  // forced results (0 = behave normally)
};

class Device {
 public:
  // A reader with the modules its kind carries by default, or the given
  // ones. `label` names the device in the transcript and in violations
  // (default "vid:pid" in hex).
  Device(std::uint16_t vid, std::uint16_t pid, std::string label = "");
  Device(std::uint16_t vid, std::uint16_t pid, const std::vector<std::string>& modules, std::string label = "");
  std::uint16_t vid, pid;
  std::string label;
  bool kernel_driver = true;     // the kernel's HID driver holds interface 0
  bool driver_available = true;  // the kernel has a driver that can bind to it
  // No kernel driver at all: nothing to detach, nothing to re-attach.
  void no_kernel_driver() { kernel_driver = driver_available = false; }
  bool claimed = false;
  int resets = 0;
  Faults faults;
  Reader reader;

  // One HID feature-report transfer as the device handles it, whatever USB
  // front end carried it: a SET_REPORT (`out`, 32 bytes from `data`) or a
  // GET_REPORT (32 bytes into `data`), through the armed faults, written to
  // the bus transcript with wValue `value`. Returns what the transfer gives
  // the host: 32, a forced short count or 0, a forced negative libusb code,
  // or kNoAnswer when the reader has nothing to send (the host's timeout
  // ends the transfer).
  int feature_transfer(bool out, std::uint16_t value, std::uint8_t* data);
};

// Result of feature_transfer for a GET_REPORT that is never answered
// (LIBUSB_ERROR_TIMEOUT, the code the host's libusb gives it).
constexpr int kNoAnswer = -7;

class Bus {
 public:
  static Bus& get();

  // Empties the bus (no devices, fresh clock, logs cleared). Tests call it
  // first; `add_reader` then puts readers on it.
  void reset();
  // A reader with the given identifiers, carrying the modules of its kind
  // as the profile chooses them (ksim::modules_for) and holding the sample
  // cards that the profile asks for (by default, every module's default
  // sample cards).
  Device& add_reader(std::uint16_t vid = 0x422F, std::uint16_t pid = 0x4771, const Profile& p = Profile());
  // A reader with no cards at all.
  Device& add_bare_reader(std::uint16_t vid = 0x422F, std::uint16_t pid = 0x4771, const Profile& p = Profile());
  // Builds the bus from the KORVAN_SIM environment variable (the launcher's
  // profile); used when a program starts using the stand-in unconfigured.
  void configure_from_env();
  bool configured() const { return configured_; }

  std::vector<std::unique_ptr<Device>> devices;
  int init_result = 0;         // forced libusb_init result
  int device_list_result = 0;  // forced negative libusb_get_device_list result

  // Every libusb call the host made, e.g. "libusb_claim_interface(0)".
  std::vector<std::string> calls;
  // The host thread that made each call through the libusb API stand-in.
  std::vector<std::thread::id> call_threads;
  std::vector<TranscriptEntry> transcript;
  int live_contexts = 0;
  int live_handles = 0;
  int live_device_lists = 0;
  std::string transcript_path;  // written at exit when set (launcher)
  // When set (launcher), every violation is appended to this file as it is
  // recorded, one to_string() a line, so none is lost however the program
  // ends.
  std::string violation_log_path;
  void log_violation(const Violation& v) const;

  // Bumped by reset(): handles opened before it no longer name a device.
  std::uint64_t generation = 0;

  // Virtual clock in microseconds; usleep/sleep/nanosleep advance it.
  std::uint64_t now_us = 0;
  // The time devices see: the virtual clock, or with real_clock (the usbfs
  // front end, where the program sleeps for real) the time since reset().
  std::uint64_t now() const;
  bool real_clock = false;

  // Violations of the devices that reset() took off the bus, so that a test
  // that rebuilds the bus still sees them (the fixture clears them first).
  std::vector<Violation> retired_violations;
  // Every violation of the devices on the bus and of those retired, in order
  // of time.
  std::vector<Violation> all_violations() const;
  // The last `n` transcript entries, one a line.
  std::string transcript_tail(std::size_t n = 24) const;

  // Convenience for tests: the OUT reports, the IN reports.
  std::vector<Report> sent() const;
  std::vector<Report> received() const;
  void clear_logs() { calls.clear(); call_threads.clear(); transcript.clear(); }
  void write_transcript(const std::string& path) const;

 private:
  bool configured_ = false;
};

inline Bus& bus() { return Bus::get(); }

}  // namespace ksim
