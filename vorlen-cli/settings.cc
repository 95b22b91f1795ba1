#include "settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <vector>

#include "core/defaults.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/paths.h"
#include "core/regular_file.h"
#include "core/scoped_temp.h"
#include "core/text.h"

namespace vorlen {

namespace fs = std::filesystem;

fs::path CONF_FILE() { return home_dir() / ".vorlen.conf"; }

namespace {

constexpr const char* SECTION = "vorlen";

// Keys of one section (lower case) to their values; sections by exact name.
using Sections = std::map<std::string, std::map<std::string, std::string>>;

std::string default_bottles_dir() { return display_path(DEFAULT_BOTTLES_DIR()); }

// Where a file written at `path` would land: `path` itself, or, when it is
// a symbolic link (as dotfile managers make them), the end of its chain of
// links, which may not exist yet.
fs::path link_target(const fs::path& path) {
  fs::path target = path;
  // The kernel's own limit on links followed in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(target, ec))) break;
    fs::path next = fs::read_symlink(target, ec);
    if (ec) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

// Writes the file with the built-in defaults unless something is already at
// `path` (exclusive create, so an existing file is never rewritten); true
// when it was created. A link that points nowhere yet gets its target made.
bool create_default_file(const fs::path& path) {
  const fs::path target = link_target(path);
  FileHandle file(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    if (errno == EEXIST) return false;
    throw_path_error("cannot create settings file", path, errno);
  }
  // A cut-off file would only fail to parse on every later run: it goes
  // unless the whole text was written.
  TempFile created(target);
  const std::string text = "[vorlen]\nserver = " + std::string(DEFAULT_SERVER) +
                           "\nbottles_dir = " + default_bottles_dir() + "\n\n";
  int error = 0;
  for (std::size_t done = 0; done < text.size() && error == 0;) {
    ssize_t n = write(file.get(), text.data() + done, text.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  if (!file.close() && error == 0) error = errno;
  if (error != 0) throw_path_error("cannot write settings file", path, error);
  created.keep();
  return true;
}

// The file's bytes, or nothing when it cannot be opened for lack of
// permission or is a directory. Anything else that is no regular file (a
// FIFO, a device) fails at once rather than blocking the program.
std::string read_settings_text(const fs::path& path) {
  return read_small_regular_file_if_permitted(path).value_or("");
}

// Lines ended by "\n", "\r\n" or "\r".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(line);
      line.clear();
    } else {
      line += text[i];
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

[[noreturn]] void throw_malformed(const fs::path& path, std::size_t line_number,
                                  const std::string& reason) {
  throw Failure("cannot read settings file " + display_path(path) + ", line " +
                std::to_string(line_number) + ": " + reason);
}

// Reads the INI text: "[name]" opens a section, "key = value" or
// "key: value" sets a key, "#" and ";" start comment lines, and a line
// indented deeper than its key line continues the value. Blank lines inside
// a value are kept only when a continuation line follows them.
Sections parse_settings(const std::string& text, const fs::path& path) {
  Sections sections;
  std::map<std::string, std::string>* section = nullptr;
  std::string section_name;
  std::string* value = nullptr;  // the value that continuation lines extend
  std::size_t key_indent = 0;
  std::size_t blank_lines = 0;
  std::vector<std::string> lines = split_lines(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string& line = lines[index];
    const std::size_t line_number = index + 1;
    const std::string content = trim(line);
    if (content.empty()) {
      if (value) ++blank_lines;
      continue;
    }
    if (content[0] == '#' || content[0] == ';') continue;
    // `content` begins with the line's first non-blank character.
    const std::size_t indent = code_point_count(std::string_view(line).substr(0, line.find(content)));
    if (value && indent > key_indent) {
      value->append(blank_lines + 1, '\n');
      *value += content;
      blank_lines = 0;
      continue;
    }
    value = nullptr;
    blank_lines = 0;

    if (content.size() > 2 && content.front() == '[' && content.back() == ']') {
      section_name = content.substr(1, content.size() - 2);
      if (sections.count(section_name)) {
        throw_malformed(path, line_number, "section [" + section_name + "] given twice");
      }
      section = &sections[section_name];
      continue;
    }
    std::size_t separator = content.find_first_of("=:");
    if (separator == std::string::npos) {
      throw_malformed(path, line_number, "expected [section], key = value or a comment");
    }
    const std::string key = ascii_lower(trim(std::string_view(content).substr(0, separator)));
    if (key.empty()) throw_malformed(path, line_number, "no key before '" + content.substr(separator, 1) + "'");
    if (!section) throw_malformed(path, line_number, "key '" + key + "' before any [section] header");
    if (section->count(key)) {
      throw_malformed(path, line_number, "key '" + key + "' given twice in section [" + section_name + "]");
    }
    value = &(*section)[key];
    *value = trim(std::string_view(content).substr(separator + 1));
    key_indent = indent;
  }
  return sections;
}

}  // namespace

Config load_config() {
  const fs::path path = CONF_FILE();
  Config config{DEFAULT_SERVER, default_bottles_dir()};
  if (create_default_file(path)) {
    std::cerr << "Created default config: " << display_path(path) << "\n";
    return config;
  }
  const Sections sections = parse_settings(read_settings_text(path), path);
  if (auto section = sections.find(SECTION); section != sections.end()) {
    const auto& keys = section->second;
    if (auto server = keys.find("server"); server != keys.end()) config.server = server->second;
    if (auto dir = keys.find("bottles_dir"); dir != keys.end()) config.bottles_dir = dir->second;
  }
  config.server = trim(config.server);
  config.bottles_dir = trim(config.bottles_dir);
  return config;
}

}  // namespace vorlen
