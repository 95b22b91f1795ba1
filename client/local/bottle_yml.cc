#include "local/bottle_yml.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/regular_file.h"
#include "core/text.h"

namespace vorlen {

namespace {

// Bottles writes every setting of a bottle into the file, and long lists
// of DLL overrides or environment variables pass 1 MiB; nothing this large
// is a settings file any more.
constexpr std::size_t BOTTLE_YML_LIMIT = 64 * 1048576;

constexpr std::array<std::string_view, 5> KEYS = {"Arch", "Name", "Runner", "Windows",
                                                  "Environment"};

// Length of the line break at `pos` in valid UTF-8 `text`, or 0. The breaks
// are those of Python's str.splitlines().
std::size_t line_break_at(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<std::uint8_t>(text[i]) : std::uint8_t{0};
  };
  switch (byte(pos)) {
    case '\r': return byte(pos + 1) == '\n' ? 2 : 1;
    case '\n': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E: return 1;
    case 0xC2: return byte(pos + 1) == 0x85 ? 2 : 0;  // U+0085
    case 0xE2:  // U+2028, U+2029
      return byte(pos + 1) == 0x80 && (byte(pos + 2) == 0xA8 || byte(pos + 2) == 0xA9) ? 3 : 0;
    default: return 0;
  }
}

void scan_line(std::string_view line, std::map<std::string, std::string>& settings) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || line.starts_with(' ')) return;
  std::string_view key = line.substr(0, colon);
  bool wanted = false;
  for (std::string_view name : KEYS) wanted = wanted || key == name;
  if (!wanted) return;
  std::string value = trim(line.substr(colon + 1));
  std::size_t begin = value.find_first_not_of('\'');
  std::size_t end = value.find_last_not_of('\'');
  settings[std::string(key)] = begin == std::string::npos ? "" : value.substr(begin, end - begin + 1);
}

}  // namespace

std::map<std::string, std::string> parse_bottle_yml(const std::filesystem::path& path) {
  const std::string text = drop_invalid_utf8(read_small_regular_file(path, BOTTLE_YML_LIMIT));
  std::map<std::string, std::string> settings;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = line_break_at(text, pos);
    if (length == 0) {
      ++pos;
      continue;
    }
    scan_line(std::string_view(text).substr(start, pos - start), settings);
    pos += length;
    start = pos;
  }
  if (start < text.size()) scan_line(std::string_view(text).substr(start), settings);
  return settings;
}

}  // namespace vorlen
