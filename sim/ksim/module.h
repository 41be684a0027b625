// Reader modules: each part of the firmware (device services, contact slots,
// contactless field, identity-card module, PIN pad, magnetic head, scanner)
// registers its command handlers and its sample cards here, so adding one
// never touches the core. Each reader is built with its own choice of
// modules: by default a card reader carries the modules registered for card
// readers and the keyboard-mode reader those registered for it (a PIN pad
// and nothing else); the profile adds and removes modules per reader kind.
#pragma once

#include <map>
#include <string>
#include <vector>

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

// The readers a module is part of when the profile does not say otherwise.
enum Carriers : unsigned {
  kNoReader = 0,        // only where a profile or a test names it
  kCardReader = 1,      // the card readers (every reader but the keyboard-mode one)
  kKeyboardReader = 2,  // the keyboard-mode reader (072f:90d5)
};

struct Module {
  const char* name;
  // Registers command handlers on a new reader.
  void (*install)(Reader&);
  // Puts the module's sample cards in place according to the profile
  // (called by the launcher and by Bus::add_reader with the default profile).
  void (*populate)(Reader&, const Profile&);
  unsigned carried_by = kCardReader;
};

void register_module(const Module& m);
bool module_exists(const std::string& name);

// Whether a USB identity is the keyboard-mode reader's.
bool is_keyboard_reader(unsigned vid, unsigned pid);
// The modules a reader of that kind carries: the defaults, edited by the
// profile item "modules" (card readers) or "keyboard.modules" (the
// keyboard-mode reader). A comma-separated list of names replaces the
// defaults; items written "+name" or "-name" add to or take from them.
std::vector<std::string> modules_for(bool keyboard_reader, const Profile& p = Profile());

// Installs the named modules in registration order; an unknown name throws
// std::logic_error (the firmware does not start).
void install_modules(Reader& r, const std::vector<std::string>& names);
// Lets each module the reader carries place its sample cards.
void populate_modules(Reader& r, const Profile& p);

struct ModuleRegistrar {
  explicit ModuleRegistrar(const Module& m) { register_module(m); }
};

}  // namespace ksim

#define KSIM_CONCAT2(a, b) a##b
#define KSIM_CONCAT(a, b) KSIM_CONCAT2(a, b)
// KSIM_MODULE("name", install_fn, populate_fn) at namespace scope: a module
// of every card reader.
#define KSIM_MODULE(name, install, populate) \
  static ::ksim::ModuleRegistrar KSIM_CONCAT(ksim_module_, __LINE__)({name, install, populate, ::ksim::kCardReader})
// KSIM_MODULE_ON("name", install_fn, populate_fn, carriers): a module of the
// readers named by `carriers` (ksim::kCardReader | ksim::kKeyboardReader, or
// ksim::kNoReader for one that only a profile or a test asks for).
#define KSIM_MODULE_ON(name, install, populate, carriers) \
  static ::ksim::ModuleRegistrar KSIM_CONCAT(ksim_module_, __LINE__)({name, install, populate, carriers})
