// Running under umockdev's preload library: the library must be loaded
// before the program starts, so a process that is not yet under it starts
// itself again with it in LD_PRELOAD.
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "umockdev/usbfs.h"

extern char** environ;

namespace ksim::usbfs {

namespace {

constexpr const char* kReexecMark = "KORVAN_USBFS_REEXEC";

// Sets NAME=value in an environment list.
void put(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  for (auto& e : env)
    if (e.compare(0, prefix.size(), prefix) == 0) {
      e = prefix + value;
      return;
    }
  env.push_back(prefix + value);
}

std::string get(const std::vector<std::string>& env, const std::string& name) {
  const std::string prefix = name + "=";
  for (auto& e : env)
    if (e.compare(0, prefix.size(), prefix) == 0) return e.substr(prefix.size());
  return {};
}

}  // namespace

bool preload_active() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* p) {
        if (info->dlpi_name && std::strstr(info->dlpi_name, "libumockdev-preload")) {
          *static_cast<bool*>(p) = true;
          return 1;
        }
        return 0;
      },
      &found);
  return found;
}

std::vector<std::string> preload_environment(char** envp) {
  std::vector<std::string> env;
  for (char** e = envp; e && *e; ++e) env.emplace_back(*e);
  const std::string preload = get(env, "LD_PRELOAD");
  if (preload.find("libumockdev-preload") == std::string::npos)
    put(env, "LD_PRELOAD", preload.empty() ? std::string(kPreloadLibrary) : std::string(kPreloadLibrary) + ":" + preload);
  // With the preload library ahead of it, AddressSanitizer's runtime is not
  // first in the library list; it works all the same.
  const std::string asan = get(env, "ASAN_OPTIONS");
  if (asan.find("verify_asan_link_order") == std::string::npos)
    put(env, "ASAN_OPTIONS", asan.empty() ? std::string("verify_asan_link_order=0") : asan + ":verify_asan_link_order=0");
  return env;
}

void ensure_preloaded(char** argv) {
  if (preload_active()) return;
  if (std::getenv(kReexecMark)) {
    std::fprintf(stderr, "%s: %s is in LD_PRELOAD but not loaded (is the umockdev package installed?)\n",
                 argv[0], kPreloadLibrary);
    std::exit(2);
  }
  std::vector<std::string> env = preload_environment(environ);
  put(env, kReexecMark, "1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  execve("/proc/self/exe", argv, envp.data());
  std::perror("re-executing under umockdev's preload library");
  std::exit(2);
}

}  // namespace ksim::usbfs
