// korvan serve: the card reads as a local HTTP/JSON service for web pages
// at the counter (see serve/serve.h and the README).
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "serve/serve.h"

namespace {

// Kept apart from `main.cpp`'s usage, which lists only each command's one-line summary; this is
// the full option text `--help` prints on stdout and a bad argument prints on stderr.
void usage(std::FILE* f) {
  std::fprintf(f,
               "usage: korvan serve [OPTIONS]\n"
               "Serves the card reads as JSON over HTTP on 127.0.0.1 and [::1] only, with a page at /.\n\n"
               "options:\n"
               "  --port N            port (default 47321; 0 picks a free one)\n"
               "  --allow-origin URL  let pages of this origin read cards, e.g. https://counter.example\n"
               "                      (repeatable; the service's own page is always allowed)\n"
               "  --queue N           reads that may wait for the reader (default 4)\n"
               "  --queue-wait S      seconds a read may wait for the reader before 503 (default 30)\n"
               "  --no-ipv6           do not listen on [::1]\n"
               "  --quiet             no request log\n"
               "  --log-data          log the answers too; they hold card data (off by default)\n");
}

// Parses `s` as a base-10 long and accepts it only if the whole string was consumed, there was no
// overflow, and it lies in [`lo`, `hi`]; for example, "8080x" fails because `end` stops at 'x'. On
// failure `*out` is left as it was.
bool number(const std::string& s, long lo, long hi, long* out) {
  char* end = nullptr;
  // `strtol` reports overflow only through `errno`, so a stale value left by an earlier call would
  // otherwise reject a good number.
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A directory only this user can enter, made the working directory: the
// library writes the identity photo there ("./libwlt1.bmp"), and the
// service removes it after each read.
struct PrivateDir {
  // Set only after both `mkdtemp` and `chdir` succeed, so the destructor does nothing when `make`
  // failed.
  std::string path;
  bool make() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty `TMPDIR` falls back to /tmp; `mkdtemp` replaces the six X's in place and
    // creates the directory with owner-only access.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvan-serve-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr || ::chdir(templ.c_str()) != 0) return false;
    path = templ;
    return true;
  }
  ~PrivateDir() {
    if (path.empty()) return;
    // Only these two known files are removed; `rmdir` fails without a word if anything else is
    // still inside.
    std::remove((path + "/libwlt1.bmp").c_str());
    std::remove((path + "/LogSFZ.txt").c_str());
    ::rmdir(path.c_str());
  }
};

// Options are parsed left to right, and a later `--port`, `--queue` or `--queue-wait` overrides an
// earlier one, while `--allow-origin` adds to the list. A value that is missing, not a number or
// out of range falls through to the last branch, so "--port 70000" exits with 2.
int serve_command(const std::vector<std::string>& args) {
  serve::Options opt;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    const bool has_value = k + 1 < args.size();
    long v = 0;
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--port" && has_value && number(args[k + 1], 0, 65535, &v)) {
      opt.port = static_cast<int>(v);
      ++k;
    } else if (a == "--allow-origin" && has_value) {
      opt.allow_origins.push_back(args[++k]);
    } else if (a == "--queue" && has_value && number(args[k + 1], 0, 1000, &v)) {
      opt.queue = static_cast<std::size_t>(v);
      ++k;
    } else if (a == "--queue-wait" && has_value && number(args[k + 1], 0, 3600, &v)) {
      opt.queue_wait = std::chrono::seconds(v);
      ++k;
    } else if (a == "--no-ipv6") {
      opt.ipv6 = false;
    } else if (a == "--quiet") {
      opt.log_requests = false;
    } else if (a == "--log-data") {
      opt.log_data = true;
    } else {
      std::fprintf(stderr, "korvan serve: unexpected or incomplete argument '%s'\n\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }

  ::umask(077);
  // The `umask` above makes whatever the library writes here readable by this user only. Because
  // `dir` is declared before `service`, it is destroyed after it, so its files are removed only
  // once the service has stopped.
  PrivateDir dir;
  if (!dir.make()) {
    std::fprintf(stderr, "korvan serve: cannot make a private working directory: %s\n", std::strerror(errno));
    return 1;
  }
  // Every thread the service starts inherits this mask; the main thread
  // takes the signals with sigwait and shuts the service down in order.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a client that hung up is seen in the write's result

  serve::Service service(std::move(opt));
  std::string error;
  if (!service.start(&error)) {
    std::fprintf(stderr, "korvan serve: %s\n", error.c_str());
    return 1;
  }
  const int port = service.port();
  std::printf("korvan serve: listening on http://127.0.0.1:%d/", port);
  if (service.serving_ipv6()) std::printf(" and http://[::1]:%d/", port);
  std::printf("\n");
  // Flushed at once so a program reading the listening line through a pipe sees it without waiting
  // for a full buffer.
  std::fflush(stdout);

  int sig = 0;
  // `sigwait` returns an error number rather than setting `errno`; it is simply called again until
  // one of the blocked signals arrives.
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  std::fprintf(stderr, "korvan serve: stopping (%s)\n", strsignal(sig));
  service.stop();
  return 0;
}

}  // namespace

CLI_COMMAND("serve", "[--port N] [--allow-origin URL]...",
            "serve the card reads as JSON on 127.0.0.1/[::1] for web pages, with a page at /", serve_command);
