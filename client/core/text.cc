#include "core/text.h"

#include <cstdint>
#include <cstdio>

namespace vorlen {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or the length of
// the invalid prefix to drop (negated). Follows the Unicode practice of
// dropping maximal invalid subparts, as Python's decoder does.
int sequence_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  int length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    std::uint8_t b = byte(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return -i;
  }
  return length;
}

char32_t decode_at(std::string_view s, std::size_t pos, int length) {
  auto b = [&](int i) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[pos + i])); };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The characters Python's str.strip() removes by default.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the character at the start of `s`: a valid sequence, or one
// undecodable byte (so a name that is not UTF-8 counts each such byte once,
// as a reader decoding it with escapes for bad bytes sees it).
std::size_t character_length(std::string_view s) {
  int length = sequence_length(s);
  return length > 0 ? static_cast<std::size_t>(length) : 1;
}

// Byte offset just past the first `count` characters.
std::size_t offset_of(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    pos += character_length(text.substr(pos));
  }
  return pos;
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// A backslash, `prefix`, and `digits` lower-case hex digits of `value`.
void append_escape(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HEX_DIGITS[(value >> shift) & 0xF];
}

}  // namespace

std::string drop_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    int length = sequence_length(bytes.substr(pos));
    if (length > 0) out.append(bytes.substr(pos, static_cast<std::size_t>(length)));
    pos += static_cast<std::size_t>(length > 0 ? length : -length);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    int length = sequence_length(bytes.substr(pos));
    if (length < 0) return false;
    pos += static_cast<std::size_t>(length);
  }
  return true;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += character_length(text.substr(pos))) ++count;
  return count;
}

std::string cut_code_points(std::string_view text, std::size_t count) {
  return std::string(text.substr(0, offset_of(text, count)));
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t length = code_point_count(text);
  if (length < width) out.append(width - length, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  std::size_t length = code_point_count(text);
  std::string out(length < width ? width - length : 0, ' ');
  out += text;
  return out;
}

std::string fit(std::string_view text, std::size_t width) {
  return pad_right(cut_code_points(text, width), width);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    int length = sequence_length(text.substr(begin));
    if (length < 0 || !is_white_space(decode_at(text, begin, length))) break;
    begin += static_cast<std::size_t>(length);
  }
  std::size_t end = begin;
  std::size_t kept_end = begin;
  while (end < text.size()) {
    int length = sequence_length(text.substr(end));
    std::size_t step = static_cast<std::size_t>(length > 0 ? length : -length);
    if (length < 0 || !is_white_space(decode_at(text, end, length))) kept_end = end + step;
    end += step;
  }
  return std::string(text.substr(begin, kept_end - begin));
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    int length = sequence_length(text.substr(pos));
    if (length < 0) {
      auto byte = static_cast<std::uint8_t>(text[pos]);
      if (byte >= 0x80 && byte <= 0x9F) {
        append_escape(out, "x", byte, 2);
      } else {
        out += text[pos];
      }
      ++pos;
      continue;
    }
    char32_t c = decode_at(text, pos, length);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      append_escape(out, "x", c, 2);
    } else if (c >= 0x80 && c <= 0x9F) {
      append_escape(out, "u", c, 4);
    } else {
      out.append(text.substr(pos, static_cast<std::size_t>(length)));
    }
    pos += static_cast<std::size_t>(length);
  }
  return out;
}

bool has_control_characters(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    int length = sequence_length(text.substr(pos));
    if (length < 0) {
      auto byte = static_cast<std::uint8_t>(text[pos]);
      if (byte >= 0x80 && byte <= 0x9F) return true;
      ++pos;
      continue;
    }
    char32_t c = decode_at(text, pos, length);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
    pos += static_cast<std::size_t>(length);
  }
  return false;
}

std::string json_string(std::string_view bytes) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    int length = sequence_length(bytes.substr(pos));
    if (length < 0) {
      // Bytes of an invalid sequence one by one, as a decoder that escapes
      // bad bytes (U+DC80-U+DCFF) reads them.
      for (int i = 0; i < -length; ++i) {
        append_escape(out, "u", 0xDC00 | static_cast<std::uint8_t>(bytes[pos + i]), 4);
      }
      pos += static_cast<std::size_t>(-length);
      continue;
    }
    char32_t c = decode_at(bytes, pos, length);
    pos += static_cast<std::size_t>(length);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // Standard JSON escapes only U+0000-U+001F; DEL is plain ASCII.
    if (c < 0x20) {
      append_escape(out, "u", c, 4);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x10000) {
      append_escape(out, "u", c, 4);
    } else {
      char32_t offset = c - 0x10000;
      append_escape(out, "u", 0xD800 | (offset >> 10), 4);
      append_escape(out, "u", 0xDC00 | (offset & 0x3FF), 4);
    }
  }
  out += '"';
  return out;
}

std::string format_mb(double bytes, int decimals) {
  // Dividing by a power of two is exact, and printf rounds the exact binary
  // value correctly, so no error creeps in before the last digit.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, bytes / 1048576.0);
  return buffer;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

}  // namespace vorlen
