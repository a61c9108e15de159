#include "setup_core/fs/path_text.hpp"

#include <cstdint>

namespace vss {
namespace {

// Length of the valid UTF-8 sequence at bytes[i], or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > bytes.size()) return 0;
  const std::uint8_t second = byte(i + 1);
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// How many bytes one replacement character stands for: the longest prefix of
// a sequence that could still have been valid, at least one byte.
std::size_t invalid_run_length(std::string_view bytes, std::size_t i) {
  const auto lead = static_cast<std::uint8_t>(bytes[i]);
  std::size_t expected = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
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

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n != 0) {
      text.append(bytes.substr(i, n));
      i += n;
    } else {
      text.append("\xEF\xBF\xBD");
      i += invalid_run_length(bytes, i);
    }
  }
  return text;
}

std::optional<std::string> parent_path(std::string_view path) {
  path = trim_trailing_separators(path);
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
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::string join_path(std::string_view base, std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string joined(base);
  if (joined.empty()) return std::string(name);
  if (joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

}  // namespace vss
