// A C++ program that uses libkorvan: the header's functions from C++, the
// reader handle owned by a small RAII type, the identity card read into the
// library's record. Prints the reader's version and the cardholder's name.
#include <korvan.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

class Reader {
 public:
  Reader() {
    char dev[] = "USB1";
    handle_ = ICC_Reader_Open(dev);
  }
  ~Reader() {
    if (handle_ > 0) ICC_Reader_Close(handle_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  long handle() const { return handle_; }

 private:
  long handle_ = 0;
};

}  // namespace

int main() {
  Reader reader;
  if (reader.handle() <= 0) {
    std::printf("open failed: %ld\n", reader.handle());
    return 1;
  }
  std::string version(101, '\0');
  const long rv = ICC_Reader_GetDeviceVersion(reader.handle(), version.data());
  std::printf("version: %s (%ld)\n", version.c_str(), rv);

  auto card = std::make_unique<IDINFO>();
  char error[64] = {};
  const int rc = readIDCard(reader.handle(), card.get(), error);
  std::printf("name: %s (%d)\n", card->name, rc);
  return rv == 0 && rc == 0 ? 0 : 1;
}
