#include "main/target.hpp"

#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <string>

#include "engine/paths.hpp"

namespace tw {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number: sign, digits with an optional point and fraction, an optional exponent;
// also "inf", "infinity" and "nan". The text is already lower-cased.
std::optional<double> read_number(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string_view rest = s.substr(i);
  if (rest == "inf" || rest == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (rest == "nan") return std::nan("");
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && s[i] == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The text is pure ASCII digits, point and exponent here, so strtod's locale cannot differ.
  std::string text(s);
  return std::strtod(text.c_str(), nullptr);
}

// At least 1 (NaN never is), then limited to the field and its fraction cut off.
std::optional<std::uint32_t> read_side(std::string_view s) {
  auto v = read_number(s);
  if (!v || !(*v >= 1)) return std::nullopt;
  if (*v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(*v);
}

bool ends_with(std::string_view s, std::string_view end) { return s.ends_with(end); }

}  // namespace

Result<CompressTarget> parse_compress_target(std::string_view value) {
  auto refuse = [&] {
    return std::unexpected(
        fmt::format("\"{}\": give a size (200 KB, 2 MB) or pixels (1080, 1920x1080)", to_text(value)));
  };

  std::string s;
  for (char c : lower(value))
    if (c != ' ' && c != ',') s += c;
  if (s.empty() || s == "auto") return CompressTarget::automatic();

  std::string_view t = s;
  while (t.ends_with("px")) t.remove_suffix(2);

  // A pixel box: the first of "x", "*" or "×" splits width from height.
  size_t sep = std::string_view::npos, sep_len = 1;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == 'x' || t[i] == '*') { sep = i; break; }
    if (t.substr(i).starts_with("\u00D7")) { sep = i; sep_len = 2; break; }
  }
  if (sep != std::string_view::npos) {
    auto w = read_side(t.substr(0, sep));
    auto h = read_side(t.substr(sep + sep_len));
    if (!w || !h) return refuse();
    return CompressTarget::box(*w, *h);
  }

  // A byte size: the unit is looked for on the value before "px" was taken off.
  std::string_view v = s;
  double unit = 0;
  if (v.size() > 1 && ends_with(v, "kb")) unit = 1e3, v.remove_suffix(2);
  else if (ends_with(v, "k")) unit = 1e3, v.remove_suffix(1);
  else if (v.size() > 1 && ends_with(v, "mb")) unit = 1e6, v.remove_suffix(2);
  else if (ends_with(v, "m")) unit = 1e6, v.remove_suffix(1);
  if (unit != 0) {
    auto n = read_number(v);
    if (!n || !(*n >= 1)) return refuse();
    double bytes = *n * unit;
    if (bytes >= 18446744073709551615.0) return CompressTarget::of_bytes(std::numeric_limits<std::uint64_t>::max());
    return CompressTarget::of_bytes(static_cast<std::uint64_t>(bytes));
  }

  auto n = read_side(t);
  if (!n) return refuse();
  return CompressTarget::box(*n, *n);
}

}  // namespace tw
