#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "core/defaults.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"

namespace vorlen {

namespace fs = std::filesystem;

fs::path CONF_FILE() { return home_dir() / ".vorlen.conf"; }

namespace {

constexpr const char* SECTION = "vorlen";

// Keys of one section (lower case) to their values; sections by exact name.
using Sections = std::map<std::string, std::map<std::string, std::string>>;

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

std::string default_bottles_dir() { return display_path(DEFAULT_BOTTLES_DIR()); }

// Writes the file with the built-in defaults unless something is already at
// `path` (exclusive create, so an existing file is never rewritten); true
// when it was created.
bool create_default_file(const fs::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wx"));
  if (!file) {
    if (errno == EEXIST) return false;
    throw_path_error("cannot create settings file", display_path(path), errno);
  }
  const std::string text = "[vorlen]\nserver = " + std::string(DEFAULT_SERVER) +
                           "\nbottles_dir = " + default_bottles_dir() + "\n\n";
  bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
  written = std::fclose(file.release()) == 0 && written;
  if (!written) {
    int error = errno;
    // A cut-off file would only fail to parse on every later run.
    std::error_code ignored;
    fs::remove(path, ignored);
    throw_path_error("cannot write settings file", display_path(path), error);
  }
  return true;
}

// The file's bytes, or nothing when it cannot be opened or read (a
// directory, no permission).
std::string read_file_or_empty(const fs::path& path) {
  std::error_code ignored;
  if (fs::is_directory(path, ignored)) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return in.bad() ? "" : text.str();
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
  const Sections sections = parse_settings(read_file_or_empty(path), path);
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
