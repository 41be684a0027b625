// korvan: talk to a reader from the command line.
#include <link.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "korvan.h"

namespace cli {

namespace {
// A function-local static is built on its first call, so the list exists whenever `add` is first
// reached, even from other files' static initialisers.
std::vector<Command>& registry() {
  static std::vector<Command> cmds;
  return cmds;
}
}  // namespace

void add(const Command& c) { registry().push_back(c); }
const std::vector<Command>& all() { return registry(); }

long open_reader() {
  char dev[] = "USB1";
  long h = ICC_Reader_Open(dev);
  if (h <= 0) std::fprintf(stderr, "korvan: no reader found (open returned %ld)\n", h);
  return h;
}

// Two upper-case digits per byte, with `sep` placed between bytes only; a null or empty `sep`
// means no separator. For example, bytes 0x0A, 0xFF with ":" give "0A:FF".
std::string hex(const unsigned char* p, std::size_t n, const char* sep) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    if (i && sep && *sep) s += sep;
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

// Appends to `out` without clearing it. Spaces and colons are skipped anywhere, even between the
// two digits of one byte. It returns false on any other character or an odd digit count; for
// example, "0A:f" pushes 0x0A and then returns false, leaving that byte in `out`.
bool unhex(const std::string& s, std::vector<unsigned char>& out) {
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == ':') continue;
    else return false;
    if (hi < 0) hi = v;
    else {
      out.push_back(static_cast<unsigned char>(hi << 4 | v));
      hi = -1;
    }
  }
  return hi < 0;
}

}  // namespace cli

namespace {

int info(const std::vector<std::string>&) {
  long h = cli::open_reader();
  if (h <= 0) return 1;
  char version[101] = {};
  char serial[101] = {};
  // Both queries run even when the first fails, so each line reports its own result, and the
  // reader still beeps and is closed.
  long rv = ICC_Reader_GetDeviceVersion(h, version);
  long rs = Dev_ReadXuliehao(h, serial);
  if (rv == 0) std::printf("version: %s\n", version);
  else std::printf("version: error %ld\n", rv);
  if (rs == 0) std::printf("serial:  %s\n", serial);
  else std::printf("serial:  error %ld\n", rs);
  ICC_PosBeep(h, 0x10);
  ICC_Reader_Close(h);
  return rv == 0 && rs == 0 ? 0 : 1;
}

CLI_COMMAND("info", "", "open the reader, print its version and serial number, beep, close", info);

// The file of the libkorvan this process loaded, links resolved: its name
// ends in the library's full version ("libkorvan.so.1.0.0"). Empty when none
// is found.
std::string loaded_library() {
  std::string path;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* p) {
        // Returning 1 stops the walk at the first object whose path contains "/libkorvan.so";
        // `realpath` follows the links so the name carries the full version.
        if (!info->dlpi_name || !std::strstr(info->dlpi_name, "/libkorvan.so")) return 0;
        char real[PATH_MAX];
        *static_cast<std::string*>(p) = realpath(info->dlpi_name, real) ? real : info->dlpi_name;
        return 1;
      },
      &path);
  return path;
}

// "korvan VERSION" (the version the tool was built with), then the version
// and file of the library it runs with.
int version() {
  std::printf("korvan %s\n", KORVAN_VERSION);
  const std::string lib = loaded_library();
  // Everything after the last ".so." is taken as the version, so ".../libkorvan.so.2.3.1" prints
  // "2.3.1". An empty path prints as unknown.
  const auto at = lib.rfind(".so.");
  if (at == std::string::npos) std::printf("libkorvan (version unknown) %s\n", lib.c_str());
  else std::printf("libkorvan %s %s\n", lib.c_str() + at + 4, lib.c_str());
  return 0;
}

void usage(std::FILE* f) {
  std::fprintf(f, "usage: korvan COMMAND [ARGS...]\n       korvan --version\n\ncommands:\n");
  for (const auto& c : cli::all()) {
    // A command with an empty usage string gets no trailing space after its name.
    std::string head = std::string(c.name) + (c.usage[0] ? " " : "") + c.usage;
    std::fprintf(f, "  %-44s %s\n", head.c_str(), c.help);
  }
  std::fprintf(f, "\nRun a program against the virtual reader with: korvan-virtual korvan info\n");
}

}  // namespace

int main(int argc, char** argv) {
  // With no command at all, usage goes to stderr with exit code 2, whereas an explicit request for
  // help goes to stdout with exit code 0.
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (!std::strcmp(argv[1], "--version")) return version();
  std::vector<std::string> args(argv + 2, argv + argc);
  // Commands match by exact name, and the first registered match runs with the arguments after its
  // name.
  for (const auto& c : cli::all())
    if (std::strcmp(c.name, argv[1]) == 0) return c.run(args);
  std::fprintf(stderr, "korvan: unknown command '%s'\n\n", argv[1]);
  usage(stderr);
  return 2;
}
