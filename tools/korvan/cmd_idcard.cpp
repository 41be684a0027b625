// korvan idcard: read the identity card in the reader's field.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "korvan.h"

namespace {

// Types "I", "Y" and "J" are shown as they are, and any other value, empty included, as
// "resident"; "Y" also relabels three rows.
void print_fields(const IDINFO& i) {
  const std::string_view type = i.certType;
  const bool y = type == "Y";
  const struct {
    const char* label;
    const char* value;
  } rows[] = {
      {"type", type == "I" || y || type == "J" ? i.certType : "resident"},
      {"name", i.name},
      {"English name", i.ENfullname},
      {"sex", i.sex},
      {"ethnic group", i.people},
      {"birthday", i.birthday},
      {"address", i.address},
      {"number", i.number},
      {y ? "related items" : "authority", i.organs},
      {"valid from", i.signdate},
      {"valid to", i.validterm},
      {"nationality", i.Nationality},
      {"card version", i.certVersion},
      {y ? "former number" : "pass number", i.passNu},
      {y ? "renewals" : "issues", i.signCount},
  };
  // Rows with empty values are skipped; the photo line is always printed, with the length of the
  // Base64 text.
  for (const auto& r : rows)
    if (r.value[0] != '\0') std::printf("%-14s %s\n", r.label, r.value);
  std::printf("%-14s %zu Base64 characters (packed)\n", "photo", std::strlen(i.BaseData));
}

// Expands the packed photo of a read into a bitmap file.
bool write_photo(const IDINFO& i, const std::string& file) {
  // Decoded Base64 takes about three quarters of its text's length, so strlen plus 4 zeroed bytes
  // leaves room.
  std::vector<unsigned char> packed(std::strlen(i.BaseData) + 4, 0);
  // Fewer decoded bytes than a full photo returns false before any file is touched.
  if (base64_decode(i.BaseData, packed.data()) < KORVAN_ID_PHOTO_SIZE) return false;
  std::remove(file.c_str());  // so that a file left from before is not taken for this photo
  // The call's result is not checked; success is judged by whether the file exists afterwards,
  // which is why any old file is removed first.
  writePhoto_dyna(packed.data(), nullptr, file.c_str());
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0;
}

int idcard(const std::vector<std::string>& args) {
  bool json = false;
  std::string photo;
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k] == "--json") {
      json = true;
    } else if (args[k] == "--photo" && k + 1 < args.size()) {
      photo = args[++k];
    } else {
      std::fprintf(stderr, "korvan idcard: unexpected argument '%s'\n", args[k].c_str());
      return 2;
    }
  }
  long h = cli::open_reader();
  if (h <= 0) return 1;
  int rc = 0;
  if (json) {
    std::vector<char> text(2048, 0);
    rc = readSFZWeb1(h, text.data());
    // The JSON text is printed even when readSFZWeb1 fails.
    std::printf("%s\n", text.data());
  }
  // The JSON text carries no photo: a photo asked for with --json comes from
  // a second read of the card.
  if (!json || !photo.empty()) {
    auto info = std::make_unique<IDINFO>();
    char err[512] = {};
    const int r = readIDCard(h, info.get(), err);
    // In JSON mode the second read only supplies the photo; its fields and error text are not
    // printed.
    if (!json) {
      if (r == 0) print_fields(*info);
      else std::printf("error %d%s%s\n", r, err[0] ? ": " : "", err);
    }
    if (r == 0 && !photo.empty()) {
      if (write_photo(*info, photo)) std::fprintf(stderr, "photo written to %s\n", photo.c_str());
      else std::fprintf(stderr, "photo not written (photo library libwlt.so not found, or it could not expand the photo)\n");
    }
    // A failure of the JSON read is kept ahead of this read's result; either one makes the exit
    // status 1.
    if (rc == 0) rc = r;
  }
  ICC_Reader_Close(h);
  return rc == 0 ? 0 : 1;
}

}  // namespace

CLI_COMMAND("idcard", "[--json] [--photo FILE]",
            "read the identity card: its fields or its JSON text; --photo writes the photo as a bitmap", idcard);
