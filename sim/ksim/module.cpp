/*
 * Keeps the process-wide list of reader modules, filled through register_module, and turns a
 * profile into the modules each reader carries. modules_for starts from the modules whose
 * carried_by includes the reader's kind and applies the profile's list. install_modules checks
 * every name and then installs them in registration order. populate_modules runs after that on a
 * reader that already has its modules, and Profile::parse supplies the key=value items all of
 * these read.
 */
#include "ksim/module.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "ksim/reader.h"

namespace ksim {

namespace {
// As a function-local static, the list is constructed on first use, so registrations from static
// initialisers in other files find it ready whatever their order.
std::vector<Module>& registry() {
  static std::vector<Module> mods;
  return mods;
}

// If a name is registered twice, the first registration is the one found.
const Module* find(const std::string& name) {
  for (const Module& m : registry())
    if (name == m.name) return &m;
  return nullptr;
}

// Splits on commas, trims spaces at both ends and drops empty items: " a, ,b " gives {"a", "b"};
// an empty string gives no items.
std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) items.push_back(item);
    pos = end + 1;
  }
  return items;
}
}  // namespace

void register_module(const Module& m) { registry().push_back(m); }

bool module_exists(const std::string& name) { return find(name) != nullptr; }

bool is_keyboard_reader(unsigned vid, unsigned pid) { return vid == 0x072F && pid == 0x90D5; }

std::vector<std::string> modules_for(bool keyboard_reader, const Profile& p) {
  const unsigned kind = keyboard_reader ? kKeyboardReader : kCardReader;
  std::vector<std::string> names;
  for (const Module& m : registry())
    if (m.carried_by & kind) names.push_back(m.name);
  const std::vector<std::string> items = split(p.get(keyboard_reader ? "keyboard.modules" : "modules"));
  // Only the first item sets the mode: a plain name makes the list replace the defaults as
  // written. A leading '+' or '-' makes each item edit the defaults, e.g. defaults {a, b} with
  // "-a,+c" give {b, c}. Removing an absent name or adding a present one changes nothing, and a
  // later plain name is appended as written.
  const bool edits = !items.empty() && (items[0][0] == '+' || items[0][0] == '-');
  if (!items.empty() && !edits) return items;
  for (const std::string& item : items) {
    const std::string name = item.substr(1);
    auto at = std::find(names.begin(), names.end(), name);
    if (item[0] == '-' && at != names.end()) names.erase(at);
    if (item[0] == '+' && at == names.end()) names.push_back(name);
    if (item[0] != '+' && item[0] != '-') names.push_back(item);
  }
  return names;
}

void install_modules(Reader& r, const std::vector<std::string>& names) {
  // Every name is checked before any is installed, so an unknown name throws with the reader left
  // untouched; a name given twice installs its module once.
  for (const std::string& n : names)
    if (!find(n)) throw std::logic_error("virtual reader: no module named '" + n + "'");
  // Registration order, whatever order the names come in.
  for (const Module& m : registry())
    if (std::find(names.begin(), names.end(), m.name) != names.end()) r.install(m);
}

void populate_modules(Reader& r, const Profile& p) {
  // Calls only modules that have a populate function and that the reader carries, in registration
  // order.
  for (const Module& m : registry())
    if (m.populate && r.has_module(m.name)) m.populate(r, p);
}

Profile Profile::parse(const std::string& text) {
  Profile p;
  std::size_t pos = 0;
  // Items end at ';' or a newline; text after '#' is dropped, and spaces, tabs and a trailing
  // carriage return are trimmed. A bare key becomes "1", and a later duplicate key overwrites the
  // earlier one: "a=1; b # note\nc=" gives a=1, b=1 and an empty c.
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of(";\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view item(text.data() + pos, end - pos);
    if (auto hash = item.find('#'); hash != std::string_view::npos) item = item.substr(0, hash);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '\r')) item.remove_suffix(1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) p.values[std::string(item)] = "1";
      else p.values[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    }
    pos = end + 1;
  }
  return p;
}

}  // namespace ksim
