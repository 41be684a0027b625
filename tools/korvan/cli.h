// Command registry of the korvan tool.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct Command {
  const char* name;
  const char* usage;  // arguments, e.g. "[--slot user|sam1..sam4]"
  const char* help;   // one line
  int (*run)(const std::vector<std::string>& args);
};

void add(const Command& c);
const std::vector<Command>& all();

struct Registrar {
  explicit Registrar(const Command& c) { add(c); }
};

// Opens the first known reader; prints a message and returns <= 0 on failure.
long open_reader();
// Hex text of bytes, upper case, no separators (or with sep).
std::string hex(const unsigned char* p, std::size_t n, const char* sep = "");
// Parses hex text ("00A4 0400", spaces allowed); false on odd digits or bad characters.
bool unhex(const std::string& s, std::vector<unsigned char>& out);

}  // namespace cli

#define CLI_CONCAT2(a, b) a##b
#define CLI_CONCAT(a, b) CLI_CONCAT2(a, b)
#define CLI_COMMAND(...) static ::cli::Registrar CLI_CONCAT(cli_cmd_, __LINE__)(::cli::Command{__VA_ARGS__})
