#include "ksim/module.h"

#include <string_view>
#include <vector>

#include "ksim/reader.h"

namespace ksim {

namespace {
std::vector<Module>& registry() {
  static std::vector<Module> mods;
  return mods;
}
}  // namespace

void register_module(const Module& m) { registry().push_back(m); }

void install_modules(Reader& r) {
  for (const Module& m : registry())
    if (m.install) m.install(r);
}

void populate_modules(Reader& r, const Profile& p) {
  for (const Module& m : registry())
    if (m.populate) m.populate(r, p);
}

Profile Profile::parse(const std::string& text) {
  Profile p;
  std::size_t pos = 0;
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
