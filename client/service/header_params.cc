/*
 * Looks up one parameter of a header value such as "type; a=1" and returns it as UTF-8, or nothing
 * when it is absent. The header is first split into raw name and value pairs, then the pairs are
 * sorted into three forms of the wanted name: plain, extended (name*) and numbered sections
 * (name*0, name*1*). Percent decoding and charset conversion apply only to the forms whose name
 * ends in "*".
 */
#include "service/header_params.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "core/text.h"

namespace vorlen {

namespace {

struct RawParam {
  std::string name;  // lower case, with any "*" and section number
  std::string value;
};

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits "type; a=1; b=\"x;y\"" into its parameters, honouring quotes.
std::vector<RawParam> split_params(std::string_view header) {
  std::vector<RawParam> params;
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos && pos < header.size()) {
    ++pos;
    std::size_t eq = header.find('=', pos);
    std::size_t semi = header.find(';', pos);
    // A piece without its own "=" is skipped: in "t; foo; a=1" the next ";" comes before the "=",
    // so the scan resumes at " a=1".
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      pos = semi;
      continue;
    }
    RawParam param;
    param.name = ascii_lower(trim_ows(header.substr(pos, eq - pos)));
    std::size_t cursor = eq + 1;
    while (cursor < header.size() && (header[cursor] == ' ' || header[cursor] == '\t')) ++cursor;
    if (cursor < header.size() && header[cursor] == '"') {
      ++cursor;
      while (cursor < header.size() && header[cursor] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. A lone backslash at the very end is kept.
        if (header[cursor] == '\\' && cursor + 1 < header.size()) ++cursor;
        param.value += header[cursor++];
      }
      // The search starts at the closing quote, so a ";" inside the quotes never splits the value.
      pos = header.find(';', cursor);
    } else {
      std::size_t end = header.find(';', cursor);
      param.value = std::string(trim_ows(header.substr(cursor, end == std::string_view::npos ? std::string_view::npos : end - cursor)));
      pos = end;
    }
    params.push_back(std::move(param));
  }
  return params;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands, so std::stoi only ever sees
    // valid hex.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Each Latin-1 byte from 0x80 up becomes two bytes: 0xE9 gives 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string to_utf8(const std::string& bytes, const std::string& charset) {
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1")
    return latin1_to_utf8(bytes);
  return drop_invalid_utf8(bytes);
}

// Takes the "charset'language'" prefix off an extended value and returns
// the charset (lower case); UTF-8 when there is no prefix.
std::string take_charset(std::string_view& value) {
  // Both quotes must be present, or the value is left untouched. "UTF-8'en'a%20b" returns "utf-8"
  // and leaves "a%20b".
  std::size_t first = value.find('\'');
  std::size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
  if (second == std::string_view::npos) return "utf-8";
  std::string charset = ascii_lower(value.substr(0, first));
  value = value.substr(second + 1);
  return charset;
}

}  // namespace

std::optional<std::string> header_param(std::string_view header_value, std::string_view name) {
  const std::string key = ascii_lower(name);
  std::optional<std::string> plain;
  std::optional<std::string> extended;
  std::map<int, std::pair<std::string, bool>> sections;  // number -> (value, encoded)
  for (const RawParam& param : split_params(header_value)) {
    if (param.name == key) {
      plain = drop_invalid_utf8(param.value);
    } else if (param.name == key + "*") {
      std::string_view value = param.value;
      std::string charset = take_charset(value);
      // The prefix comes off before decoding, so a quote written as %27 is not taken for a
      // delimiter.
      extended = to_utf8(percent_decode(value), charset);
    } else if (param.name.rfind(key + "*", 0) == 0) {
      std::string rest = param.name.substr(key.size() + 1);
      bool encoded = !rest.empty() && rest.back() == '*';
      if (encoded) rest.pop_back();
      // Four digits at most keep std::stoi in range; a name ending in "**" leaves no number and is
      // ignored. A repeated section number overwrites the earlier one.
      if (rest.empty() || rest.size() > 4 ||
          !std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isdigit(c); }))
        continue;
      sections[std::stoi(rest)] = {param.value, encoded};
    }
  }
  // The extended form wins over sections, and sections win over the plain form, whatever their
  // order in the header.
  if (extended) return extended;
  if (sections.count(0) != 0) {
    // Continuations are joined in order up to the first gap; the charset
    // prefix sits on the first section and applies to every encoded one.
    std::string charset = "utf-8";
    std::string bytes;
    for (int i = 0; sections.count(i) != 0; ++i) {
      const auto& [value, encoded] = sections.at(i);
      std::string_view text = value;
      if (encoded && i == 0) charset = take_charset(text);
      bytes += encoded ? percent_decode(text) : std::string(text);
    }
    // Conversion waits until the bytes are joined, because a multi-byte character may be split
    // between two sections.
    return to_utf8(bytes, charset);
  }
  return plain;
}

}  // namespace vorlen
