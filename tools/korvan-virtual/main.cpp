// korvan-virtual: run any program against the virtual reader.
//
//   korvan-virtual [OPTIONS] PROGRAM [ARGS...]
//
// The program runs unchanged; the virtual reader answers in place of a
// real one. What the virtual reader holds is chosen by the options below or
// by a profile file of "key=value" lines.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string self_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string s(buf);
  auto slash = s.rfind('/');
  return slash == std::string::npos ? "." : s.substr(0, slash);
}

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

void usage(std::FILE* f) {
  std::fprintf(f,
               "usage: korvan-virtual [OPTIONS] PROGRAM [ARGS...]\n"
               "Runs PROGRAM against a virtual reader.\n\n"
               "options:\n"
               "  --reader VID:PID     reader identifiers (default 422f:4771; repeat for more readers)\n"
               "  --keyboard           also attach the keyboard-mode reader (072f:90d5)\n"
               "  --no-reader          attach no reader at all\n"
               "  --no-driver          no kernel HID driver bound to the reader\n"
               "  --empty              no cards in the reader\n"
               "  --busy N             the reader answers busy N times before each reply\n"
               "  --set KEY=VALUE      any profile item (see the README)\n"
               "  --profile FILE       read profile items from FILE\n"
               "  --transcript FILE    write every report exchanged to FILE\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string profile;
  std::vector<std::string> readers;
  auto add = [&](const std::string& item) { profile += item + ";"; };
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "korvan-virtual: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--reader") readers.push_back(next());
    else if (a == "--keyboard") add("keyboard=1");
    else if (a == "--no-reader") readers.push_back("");
    else if (a == "--no-driver") add("driver=0");
    else if (a == "--empty") add("cards=none");
    else if (a == "--busy") add("busy=" + next());
    else if (a == "--set") add(next());
    else if (a == "--profile") add("profile=" + next());
    else if (a == "--transcript") add("transcript=" + next());
    else if (a == "--") { ++i; break; }
    else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "korvan-virtual: unknown option %s\n", a.c_str());
      usage(stderr);
      return 2;
    } else break;
  }
  if (i >= argc) {
    usage(stderr);
    return 2;
  }
  if (!readers.empty()) {
    std::string list;
    for (auto& r : readers)
      if (!r.empty()) list += (list.empty() ? "" : ",") + r;
    add("reader=" + (list.empty() ? std::string("none") : list));
  }

  const std::string dir = self_dir();
  std::string sim = dir + "/libkorvan-usbsim.so";
  if (const char* env = std::getenv("KORVAN_USBSIM")) sim = env;
  if (!exists(sim)) {
    std::fprintf(stderr, "korvan-virtual: %s not found\n", sim.c_str());
    return 2;
  }
  std::string preload = sim;
  if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  std::string prev = std::getenv("KORVAN_SIM") ? std::getenv("KORVAN_SIM") : "";
  setenv("KORVAN_SIM", (prev.empty() ? profile : prev + ";" + profile).c_str(), 1);

  // A bare program name that sits next to the launcher (korvan, readerdemo)
  // is taken from there.
  std::string prog = argv[i];
  if (prog.find('/') == std::string::npos && exists(dir + "/" + prog)) prog = dir + "/" + prog;
  argv[i] = prog.data();
  execvp(prog.c_str(), argv + i);
  std::fprintf(stderr, "korvan-virtual: cannot run %s: %s\n", prog.c_str(), std::strerror(errno));
  return 127;
}
