/*
 * Text helpers that work on strings alone, without the file system: lossy_utf8 makes arbitrary
 * bytes printable, and the rest split, join and compare paths lexically. Trailing slashes are
 * dropped before a path is taken apart, except a lone root slash.
 */
#include "setup_core/fs/path_text.hpp"

#include <cstdint>

#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

// How many bytes one replacement character stands for: the longest prefix of
// a sequence that could still have been valid, at least one byte.
std::size_t invalid_run_length(std::string_view bytes, std::size_t i) {
  const auto lead = static_cast<std::uint8_t>(bytes[i]);
  std::size_t expected = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // Second-byte bounds follow UTF-8's rules: E0 and F0 exclude overlong forms, ED excludes
  // surrogates and F4 excludes code points above U+10FFFF; any other lead counts as one byte
  // alone.
  if (lead >= 0xC2 && lead <= 0xDF) {
    expected = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    expected = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    expected = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  // Example: E2 82 41 gives 2, since 82 fits the second-byte range and 41 is no continuation byte,
  // so one U+FFFD covers E2 82 and 41 is decoded next.
  while (n < expected && i + n < bytes.size()) {
    const auto b = static_cast<std::uint8_t>(bytes[i + n]);
    if (n == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) break;
    ++n;
  }
  return n;
}

std::string_view trim_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const text::Utf8Step step = text::decode_utf8_step(bytes.substr(i));
    if (step.valid) {
      text.append(bytes.substr(i, step.length));
      i += step.length;
    } else {
      text.append("\xEF\xBF\xBD");
      i += invalid_run_length(bytes, i);
    }
  }
  return text;
}

std::optional<std::string> parent_path(std::string_view path) {
  path = trim_trailing_separators(path);
  // Examples: "a/b/" gives "a", "a" gives ".", "/a" gives "/", and "/", "//" or "" give none.
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return std::string(".");
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

std::optional<std::string> file_name(std::string_view path) {
  path = trim_trailing_separators(path);
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // So "/", "dir/.." and "" have no file name, while "dir/" gives "dir".
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::string joined_components(std::string_view path) {
  std::string out;
  for (std::string_view component : path_components(path)) {
    if (!out.empty()) out += '/';
    out += component;
  }
  return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The <= lets the piece after the last slash be read; empty pieces and "." are skipped but ".."
  // is kept, so "/a//./b/" gives a and b.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

bool same_path_components(std::string_view a, std::string_view b) {
  // Components drop a leading slash, so absolute and relative paths are told apart first.
  if (a.starts_with('/') != b.starts_with('/')) return false;
  return path_components(a) == path_components(b);
}

std::string join_path(std::string_view base, std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string joined(base);
  if (joined.empty()) return std::string(name);
  if (joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

bool is_at_or_below(std::string_view path, std::string_view name) {
  // The match must end at a slash or at the end of path, so "a/b/c" lies below "a/b" but "a/bc"
  // does not.
  return path.starts_with(name) && (path.size() == name.size() || path[name.size()] == '/');
}

}  // namespace vss
