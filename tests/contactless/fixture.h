// Shared fixture of the contactless tests: a reader whose RF field holds
// exactly the cards a test places, helpers to answer a command with exact
// reports, and a scratch working directory for the message file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cards/iso15693.h"
#include "cards/mifare.h"
#include "cards/picc.h"
#include "cards/picc_apdu_card.h"
#include "korvan.h"
#include "modules/contactless.h"
#include "testing/testing.h"

namespace kvtest {

using ksim::Bytes;
using ksim::report_hex;

class Contactless : public ksim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    field().clear();
    _FLAG = 0;
    flagLong = 0;
  }

  ksim::RfField& field() { return ksim::rf_field(reader()); }

  // Replaces the firmware's handling of `code` with fixed reply reports
  // (the command is still parsed and checked as usual; fixed_params: the
  // bytes after the code of a command sent with N = 1 whatever follows).
  void answer(std::uint8_t code, std::vector<ksim::Report> reports, int fixed_params = -1) {
    reader().replace(code, ksim::CommandDef{.name = "scripted",
                                            .declared_n = fixed_params >= 0 ? 1 : -1,
                                            .params = fixed_params,
                                            .handle = [reports](ksim::Reader&, const ksim::Request&) {
                                              return ksim::Response::raw_reports(reports);
                                            }});
  }
  static ksim::Report report(const std::string& hex) {
    ksim::Report r{};
    Bytes b = ksim::unhex(hex);
    std::copy_n(b.begin(), std::min<std::size_t>(b.size(), r.size()), r.begin());
    return r;
  }

  // Request, anticollision and select through the public API.
  void single_out(long h) {
    unsigned char uid[10] = {};
    ASSERT_EQ(PICC_Reader_Request(h), 0);
    ASSERT_EQ(PICC_Reader_anticoll(h, uid), 0);
    ASSERT_EQ(PICC_Reader_Select(h), 0);
  }
  // A whole Type A activation; leaves the logs cleared.
  void activate_a(long h) {
    ASSERT_EQ(PICC_Reader_SetTypeA(h), 0);
    single_out(h);
    unsigned char ats[28] = {};
    ASSERT_GT(PICC_Reader_PowerOnTypeA(h, ats), 0);
    bus().clear_logs();
  }
};

// Runs a test body in a fresh empty working directory (for "LogSFZ.txt").
class ScratchDir {
 public:
  ScratchDir() {
    old_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/korvan-contactless-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::current_path(dir_);
  }
  ~ScratchDir() {
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path old_, dir_;
};

inline std::string hex_of(const unsigned char* p, std::size_t n) { return ksim::hex(p, n); }

}  // namespace kvtest
