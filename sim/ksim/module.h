// Reader modules: each part of the firmware (device services, contact slots,
// contactless field, identity-card module, PIN pad, magnetic head, scanner)
// registers its command handlers and its sample cards here, so adding one
// never touches the core.
#pragma once

#include <map>
#include <string>

namespace ksim {

class Reader;

// Settings chosen by a test or the launcher's profile ("key=value" items).
struct Profile {
  std::map<std::string, std::string> values;
  std::string get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  bool has(const std::string& key) const { return values.count(key) != 0; }
  // Parses "k=v" items separated by ';' or newlines ('#' starts a comment).
  static Profile parse(const std::string& text);
};

struct Module {
  const char* name;
  // Registers command handlers on a new reader.
  void (*install)(Reader&);
  // Puts the module's sample cards in place according to the profile
  // (called by the launcher and by Bus::add_reader with the default profile).
  void (*populate)(Reader&, const Profile&);
};

void register_module(const Module& m);
void install_modules(Reader& r);
void populate_modules(Reader& r, const Profile& p);

struct ModuleRegistrar {
  explicit ModuleRegistrar(const Module& m) { register_module(m); }
};

}  // namespace ksim

#define KSIM_CONCAT2(a, b) a##b
#define KSIM_CONCAT(a, b) KSIM_CONCAT2(a, b)
// KSIM_MODULE("name", install_fn, populate_fn) at namespace scope.
#define KSIM_MODULE(name, install, populate) \
  static ::ksim::ModuleRegistrar KSIM_CONCAT(ksim_module_, __LINE__)({name, install, populate})
