/*
 * Helpers behind the SimTest fixture and the end-of-test check. Each works on the one Bus
 * singleton: the fixture opens the reader through the public API and then clears the logs, reads
 * the reports sent and received as hex, and takes violations off the record; expect_no_violations
 * reports what remains when a test ends.
 */
#include "testing/testing.h"

#include <cstdio>

#include "korvan.h"

namespace ksim {

long SimTest::open_reader() {
  char dev[] = "USB1";
  long h = ICC_Reader_Open(dev);
  // Clearing after the open drops the reports the open itself exchanged.
  Bus::get().clear_logs();
  return h;
}

std::vector<std::string> SimTest::take_violations() {
  std::vector<std::string> v;
  for (const Violation& x : Bus::get().all_violations()) v.push_back(x.device + ": " + x.what);
  // Both the retired list and each device's list are cleared, so violations taken here are not
  // reported again at TearDown.
  Bus::get().retired_violations.clear();
  for (auto& d : Bus::get().devices) d->reader.violations.clear();
  return v;
}

std::vector<std::string> SimTest::sent_hex() const {
  std::vector<std::string> v;
  for (auto& r : Bus::get().sent()) v.push_back(hex(r));
  return v;
}

std::vector<std::string> SimTest::received_hex() const {
  std::vector<std::string> v;
  for (auto& r : Bus::get().received()) v.push_back(hex(r));
  return v;
}

void expect_no_violations() {
  const Bus& b = Bus::get();
  // What a fault the test injected left behind (a run broken by a dropped
  // report, replies left after a failed read) is the fault's doing.
  std::vector<Violation> all;
  // Violations marked after_fault are skipped; only the rest fail the test.
  for (const Violation& v : b.all_violations())
    if (!v.after_fault) all.push_back(v);
  if (!all.empty()) {
    std::string list;
    for (const Violation& v : all) list += "  " + to_string(v) + "\n";
    ADD_FAILURE() << "the virtual reader saw " << all.size() << " violation(s):\n"
                  << list << "last transfers:\n"
                  << b.transcript_tail();
  } else if (::testing::Test::HasFailure()) {
    // A failure from elsewhere still gets the recent transfers printed, without adding a failure
    // of its own.
    std::printf("last transfers:\n%s", b.transcript_tail().c_str());
  }
}

std::string report_hex(const std::string& prefix) {
  Report r{};
  Bytes b = unhex(prefix);
  // Copies at most the report's size and leaves the rest zero: "02 08" gives 02 08 followed by
  // zeros, and a longer prefix is cut off.
  for (std::size_t i = 0; i < b.size() && i < r.size(); ++i) r[i] = b[i];
  return hex(r);
}

}  // namespace ksim
