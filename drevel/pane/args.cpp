/*
 * Turns a tool operation and its JSON options into converter arguments, or into a one-sentence
 * refusal. Each operation has its own branch that always returns, so an unknown one falls through
 * to the last refusal. Options are looked up by key and checked for type before use, and numbers
 * are then cut to integers. Only compression looks at the files themselves, and only at their
 * sizes.
 */
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "engine/paths.hpp"
#include "pane/pane.hpp"

namespace drevel {
namespace {

using Json = nlohmann::json;

// The integer value of a JSON number, cut toward zero; none for anything else.
std::optional<long long> integerOf(const Json& v) {
  // The library counts unsigned numbers as integers too, so they are excluded here and capped
  // below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return std::nullopt;
    // Casting a double outside the range of long long is undefined, so values near 2^63 (about
    // 9.22e18) and beyond, infinities included, are capped before the cast.
    if (d >= 9.2e18) return std::numeric_limits<long long>::max();
    if (d <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
  }
  return std::nullopt;
}

// The pointer leads into `options` and is valid only as long as that is. A key holding JSON null
// still gives a pointer, so callers test the type as well.
const Json* option(const Json& options, const char* key) {
  if (!options.is_object()) return nullptr;
  auto it = options.find(key);
  return it == options.end() ? nullptr : &*it;
}

std::unexpected<Pane::Err> refuse(const char* message) { return std::unexpected(Pane::Err{message}); }

}  // namespace

std::expected<std::vector<std::string>, Pane::Err> Pane::args(const std::string& op, const Json& options,
                                                              const std::vector<std::string>& files) {
  if (op == "pdf-one" || op == "office") {
    // An empty object asks for no turning and passes.
    if (auto r = option(options, "rotate"); r && r->is_object() && !r->empty())
      return refuse("Turning pages isn't available yet.");
    if (auto p = option(options, "page"); p && p->is_string()) {
      auto page = p->get<std::string>();
      if (page != "fit" && page != "a4" && !page.empty()) return refuse("Only A4 pages are available for now.");
    }
    return std::vector<std::string>{"--to", "pdf"};
  }

  if (op == "compress") {
    // An explicit target size wins over any quality.
    if (auto kb = option(options, "target_kb"); kb && kb->is_number())
      return std::vector<std::string>{"--compress", std::to_string(*integerOf(*kb)) + " KB"};
    long long quality = 70;
    if (auto q = option(options, "quality"); q && q->is_number()) quality = std::clamp(*integerOf(*q), 5LL, 100LL);
    bool anySize = false;
    unsigned long long largest = 0;
    // The largest file sets the target, not the sum; files that cannot be examined are passed
    // over.
    for (const auto& f : files) {
      struct stat st;
      if (stat(f.c_str(), &st) != 0) continue;
      anySize = true;
      largest = std::max(largest, static_cast<unsigned long long>(st.st_size));
    }
    if (!anySize || quality >= 90 || largest == 0) return std::vector<std::string>{"--compress", "auto"};
    // 128 bits keep the product of size and percentage from overflowing.
    unsigned __int128 share = static_cast<unsigned __int128>(largest) * static_cast<unsigned>(quality);
    // Percent of the bytes, in units of 1000: 5,000,000 bytes at quality 70 give 350,000,000 /
    // 100,000 = 3500 KB. Any share that would come out under 20 KB is raised to 20.
    unsigned long long target = share < 2'000'000 ? 20 : static_cast<unsigned long long>(share / 100'000);
    return std::vector<std::string>{"--compress", std::to_string(target) + " KB"};
  }

  if (op == "resize") {
    // The fraction is cut off before the test, so 0.5 becomes 0 and is refused like a negative
    // width.
    if (auto w = option(options, "width"); w && w->is_number())
      if (long long width = *integerOf(*w); width > 0)
        return std::vector<std::string>{"--compress", std::to_string(width) + "x100000"};
    return refuse("Give a width.");
  }

  if (op == "pages") {
    if (option(options, "pages")) return refuse("Picking pages isn't available yet; every page is made.");
    auto f = option(options, "format");
    bool png = f && f->is_string() && tw::lower(f->get<std::string>()) == "png";
    return std::vector<std::string>{"--to", png ? "png" : "jpg"};
  }

  return refuse("This can't be made here.");
}

}  // namespace drevel
