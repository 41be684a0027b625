// The integration tests run under umockdev's preload library: the program
// starts itself again with it when it was started without it.
#include <gtest/gtest.h>

#include <memory>

#include "usbfs_test.h"

namespace integration {

namespace {
std::unique_ptr<ksim::usbfs::Testbed> g_testbed;
}

ksim::usbfs::Testbed& testbed() { return *g_testbed; }

std::string report_hex(const std::string& prefix) {
  ksim::Report r{};
  ksim::Bytes b = ksim::unhex(prefix);
  for (std::size_t i = 0; i < b.size() && i < r.size(); ++i) r[i] = b[i];
  return ksim::hex(r);
}

}  // namespace integration

int main(int argc, char** argv) {
  ksim::usbfs::ensure_preloaded(argv);
  ::testing::InitGoogleTest(&argc, argv);
  integration::g_testbed = std::make_unique<ksim::usbfs::Testbed>();
  const int rc = RUN_ALL_TESTS();
  integration::g_testbed.reset();
  return rc;
}
