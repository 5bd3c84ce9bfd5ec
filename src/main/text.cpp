/*
 * Trims Unicode white space from both ends of a text and puts one slash between path parts where
 * it is needed; both helpers return a new string and leave their inputs alone.
 */
#include "main/text.hpp"

#include <glib.h>

namespace tw {
namespace {

// Unicode's White_Space property.
bool is_white(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trim_white(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && is_white(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    // Steps back a whole character, as U+3000 takes three bytes.
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !is_white(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

std::string join_path(std::string_view base, std::string_view rest) {
  std::string out(base);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  return out.append(rest);
}

}  // namespace tw
