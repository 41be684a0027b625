// korvan-virtual: run any program against the virtual reader.
//
//   korvan-virtual [OPTIONS] PROGRAM [ARGS...]
//
// The program runs unchanged, with the system's libusb-1.0: the launcher
// hosts an umockdev testbed in which the virtual reader is a USB device
// (sysfs record, descriptors, a /dev/bus/usb node whose usbfs ioctls it
// answers) and starts the program under umockdev's preload library, which
// shows it that testbed instead of the real /sys and /dev. The launcher stays
// alive until the program ends and returns its exit status.
//
// With --standin the program instead gets the libusb API stand-in preloaded
// (libkorvan-usbsim.so): no usbfs, virtual time.
//
// The stand-ins sit next to the launcher in the build tree; an installed
// launcher finds them in the library folder's korvan/ subfolder
// (KORVAN_PRIVATE_FROM_BINDIR, relative to the launcher's own folder). The
// installed photo-library stand-in (libwlt.so) lies outside the system
// library path: the launcher appends its folder to LD_LIBRARY_PATH only when
// the program would find no other "libwlt.so", so a real photo library
// always wins.
//
// What the virtual reader holds is chosen by the options below or by a
// profile file of "key=value" lines (KORVAN_SIM).
//
// The virtual reader checks every frame as a strict firmware does. When the
// program ends, every protocol violation it recorded is listed on standard
// error and the launcher exits with status 76 (EX_PROTOCOL), whatever the
// program's own status; a clean run prints nothing and keeps the program's
// status.
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef KORVAN_HAVE_USBFS
#include "ksim/bus.h"
#include "umockdev/usbfs.h"
#endif

extern char** environ;

namespace {

// Exit status when the virtual reader saw protocol violations.
constexpr int kViolationStatus = 76;  // EX_PROTOCOL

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

// The installed stand-ins' folder, seen from the launcher's folder.
std::string installed_standin_dir(const std::string& self) { return self + "/" KORVAN_PRIVATE_FROM_BINDIR; }

// The libusb API stand-in: the build tree's, else the installed one.
std::string usbsim_path(const std::string& self) {
  const std::string here = self + "/libkorvan-usbsim.so";
  return exists(here) ? here : installed_standin_dir(self) + "/libkorvan-usbsim.so";
}

// The library loads its photo library by name; the launcher asks the dynamic
// loader the same question, in the environment the program inherits.
constexpr const char* kPhotoLibrary = "libwlt.so";

bool photo_library_found() {
  void* lib = dlopen(kPhotoLibrary, RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return false;
  dlclose(lib);
  return true;
}

// Lets the program find the installed photo-library stand-in when no other
// photo library is on its search path: its folder goes last in
// LD_LIBRARY_PATH. (In the build tree, libkorvan's own run path leads to the
// stand-in built there.)
void offer_photo_standin(const std::string& self) {
  const std::string dir = installed_standin_dir(self);
  if (!exists(dir + "/" + kPhotoLibrary) || photo_library_found()) return;
  const char* old = std::getenv("LD_LIBRARY_PATH");
  const std::string path = old && *old ? std::string(old) + ":" + dir : dir;
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
}

void usage(std::FILE* f) {
  std::fprintf(f,
               "usage: korvan-virtual [OPTIONS] PROGRAM [ARGS...]\n"
               "Runs PROGRAM against a virtual reader, through the system's libusb-1.0.\n\n"
               "options:\n"
               "  --reader VID:PID     reader identifiers (default 422f:4771; repeat for more readers)\n"
               "  --keyboard           also attach the keyboard-mode reader (072f:90d5)\n"
               "  --no-reader          attach no reader at all\n"
               "  --no-driver          no kernel HID driver bound to the reader\n"
               "  --empty              no cards in the reader\n"
               "  --busy N             the reader answers busy N times before each reply\n"
               "  --set KEY=VALUE      any profile item (see the README)\n"
               "  --profile FILE       read profile items from FILE\n"
               "  --transcript FILE    write every report exchanged to FILE\n"
               "  --standin            preload the libusb API stand-in instead (virtual time, no usbfs)\n\n"
               "Protocol violations the virtual reader saw are listed on standard error when the\n"
               "program ends, and the exit status is then 76; otherwise it is the program's.\n");
}

// Appends verify_asan_link_order=0 to ASAN_OPTIONS: a preloaded library comes
// ahead of AddressSanitizer's runtime in sanitizer builds of the program.
void relax_asan_link_order() {
  std::string opts = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  if (opts.find("verify_asan_link_order") != std::string::npos) return;
  opts += (opts.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  setenv("ASAN_OPTIONS", opts.c_str(), 1);
}

volatile sig_atomic_t g_child = 0;

// A terminating signal sent to the launcher goes on to the program; the
// launcher then reports and cleans up when the program has ended.
void forward(int sig) {
  if (g_child > 0) kill(static_cast<pid_t>(g_child), sig);
}

// Runs the program with `envp` and waits for it. Returns its exit status
// (128 + the signal that ended it), or 127 when it cannot be started.
int spawn_and_wait(const std::string& prog, char** argv, char** envp) {
  // Ctrl-C reaches the program directly (same process group); the launcher
  // waits for it to end instead of dying first.
  struct sigaction ign {
  }, fwd{}, old_int{}, old_quit{}, old_term{}, old_hup{};
  ign.sa_handler = SIG_IGN;
  fwd.sa_handler = forward;
  sigaction(SIGINT, &ign, &old_int);
  sigaction(SIGQUIT, &ign, &old_quit);
  sigaction(SIGTERM, &fwd, &old_term);
  sigaction(SIGHUP, &fwd, &old_hup);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int status = 0;
  const int rc = posix_spawnp(&pid, prog.c_str(), nullptr, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "korvan-virtual: cannot run %s: %s\n", prog.c_str(), std::strerror(rc));
    status = 127 << 8;
  } else {
    g_child = pid;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_child = 0;
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// The file the virtual reader appends its violations to (in the launcher
// with usbfs, in the program with the stand-in).
std::string make_violation_log() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvan-virtual-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return "";
  close(fd);
  return path;
}

// Lists the violations on standard error and picks the exit status.
int report(int status, const std::string& log) {
  if (log.empty()) return status;
  std::vector<std::string> lines;
  if (std::FILE* f = std::fopen(log.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) lines.emplace_back(buf);
    std::fclose(f);
  }
  std::remove(log.c_str());
  if (lines.empty()) return status;
  std::fprintf(stderr,
               "korvan-virtual: the virtual reader saw %zu protocol violation%s (the program's status was %d):\n",
               lines.size(), lines.size() == 1 ? "" : "s", status);
  for (const std::string& l : lines) std::fprintf(stderr, "  %s", l.c_str());
  return kViolationStatus;
}

int run_standin(const std::string& dir, const std::string& prog, char** argv) {
  std::string sim = usbsim_path(dir);
  if (const char* env = std::getenv("KORVAN_USBSIM")) sim = env;
  if (!exists(sim)) {
    std::fprintf(stderr, "korvan-virtual: %s not found\n", sim.c_str());
    return 2;
  }
  std::string preload = sim;
  if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  relax_asan_link_order();
  return spawn_and_wait(prog, argv, environ);
}

#ifdef KORVAN_HAVE_USBFS
int run_usbfs(const std::string& prog, char** argv) {
  // The bus is built from KORVAN_SIM (readers, cards, faults, transcript).
  ksim::Bus& bus = ksim::bus();
  bus.configure_from_env();
  int status = 0;
  {
    ksim::usbfs::Testbed testbed;
    std::string error;
    if (!testbed.plug(bus, &error)) {
      std::fprintf(stderr, "korvan-virtual: cannot set up the virtual USB device: %s\n", error.c_str());
      return 2;
    }
    std::vector<std::string> env = ksim::usbfs::preload_environment(environ);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    status = spawn_and_wait(prog, argv, envp.data());
  }  // the testbed and its directory go here
  return status;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string profile;
  std::vector<std::string> readers;
  bool standin = false;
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
    else if (a == "--standin") standin = true;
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
  const std::string log = make_violation_log();
  if (!log.empty()) add("violations=" + log);
  std::string prev = std::getenv("KORVAN_SIM") ? std::getenv("KORVAN_SIM") : "";
  setenv("KORVAN_SIM", (prev.empty() ? profile : prev + ";" + profile).c_str(), 1);

  // A bare program name that sits next to the launcher (korvan, readerdemo)
  // is taken from there.
  const std::string dir = self_dir();
  std::string prog = argv[i];
  if (prog.find('/') == std::string::npos && exists(dir + "/" + prog)) prog = dir + "/" + prog;
  argv[i] = prog.data();
  offer_photo_standin(dir);

#ifdef KORVAN_HAVE_USBFS
  if (!standin) return report(run_usbfs(prog, argv + i), log);
#else
  if (!standin) std::fprintf(stderr, "korvan-virtual: built without umockdev; using the libusb stand-in\n");
#endif
  return report(run_standin(dir, prog, argv + i), log);
}
