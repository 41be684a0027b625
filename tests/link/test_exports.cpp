// The shared library exports exactly what include/korvan.h declares: every
// function and every datum of the header, and nothing else (no C++ symbol,
// no internal helper). The names are read from the header text and from the
// dynamic symbol table of the built library (nm -D).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Names declared with KORVAN_API: the identifier before the parameter list
// of a function, or before the ";" (or array bounds) of a datum.
std::set<std::string> header_names(std::string text) {
  text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " ");  // comments
  text = std::regex_replace(text, std::regex(R"((^|\n)[ \t]*#[^\n]*)"), "\n");  // preprocessor lines
  std::set<std::string> names;
  const std::regex decl(R"(KORVAN_API\s+[^;(]*?(\w+)\s*(\[[^\]]*\])?\s*[;(])");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), decl); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

// Defined dynamic symbols of the library, without version suffixes; the
// version node itself (type A) is not a symbol of the interface.
std::set<std::string> exported_names(const std::string& library) {
  std::set<std::string> names;
  const std::string cmd = "nm -D --defined-only '" + library + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string address, type, name;
    if (!(in >> address >> type >> name)) continue;
    if (type == "A") continue;
    names.insert(name.substr(0, name.find('@')));
  }
  ::pclose(p);
  return names;
}

std::string listed(const std::set<std::string>& s) {
  std::string out;
  for (const auto& n : s) out += " " + n;
  return out;
}

TEST(Exports, LibraryExportsExactlyTheHeader) {
  const std::set<std::string> declared = header_names(read_file(KORVAN_HEADER));
  ASSERT_GT(declared.size(), 100u) << "the header was not read";
  // Spot checks of the parse: a function, a datum, an array, a const pointer.
  for (const char* n : {"ICC_Reader_Open", "devh", "longtimedata", "base64char"}) EXPECT_EQ(declared.count(n), 1u) << n;

  const std::set<std::string> exported = exported_names(KORVAN_LIBRARY);
  ASSERT_FALSE(exported.empty()) << "nm -D gave nothing for " << KORVAN_LIBRARY;

  std::set<std::string> missing, extra;
  for (const auto& n : declared)
    if (!exported.count(n)) missing.insert(n);
  for (const auto& n : exported)
    if (!declared.count(n)) extra.insert(n);
  EXPECT_TRUE(missing.empty()) << "declared but not exported:" << listed(missing);
  EXPECT_TRUE(extra.empty()) << "exported but not declared:" << listed(extra);
}

// The version script names the same functions and data one by one and
// keeps everything else local, whatever visibility an object was built with.
TEST(Exports, VersionScriptListsTheHeader) {
  std::string map = read_file(KORVAN_SOURCE_DIR "/src/korvan.map");
  map = std::regex_replace(map, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
  const std::regex shape(R"(^\s*\w+\s*\{\s*global:([^}]*?)local:\s*\*\s*;\s*\}\s*;\s*$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(map, m, shape)) << "global: names..., then local: *;";
  std::set<std::string> listed_names;
  const std::string globals = m[1];
  const std::regex entry(R"((\w+)\s*;)");
  for (auto it = std::sregex_iterator(globals.begin(), globals.end(), entry); it != std::sregex_iterator(); ++it)
    listed_names.insert((*it)[1]);
  EXPECT_EQ(listed_names, header_names(read_file(KORVAN_HEADER)));
}

}  // namespace
