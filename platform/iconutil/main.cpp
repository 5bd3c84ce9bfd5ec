// iconutil, as tw-convert uses it: an icon set folder of PNGs into one ICNS file.
//   iconutil -c icns -o OUT DIR.iconset
// Exit status 0 only when OUT was written whole; otherwise one line on stderr and no OUT.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/system.hpp"
#include "standin.hpp"

using namespace tw;

namespace {

struct Slot {
  const char* file;
  const char* type;  // the ICNS element that holds a PNG of this size
  std::uint32_t pixels;
};

constexpr std::array<Slot, 10> SLOTS = {{
    {"icon_16x16.png", "icp4", 16},      {"icon_16x16@2x.png", "ic11", 32},   {"icon_32x32.png", "icp5", 32},
    {"icon_32x32@2x.png", "ic12", 64},   {"icon_128x128.png", "ic07", 128},   {"icon_128x128@2x.png", "ic13", 256},
    {"icon_256x256.png", "ic08", 256},   {"icon_256x256@2x.png", "ic14", 512}, {"icon_512x512.png", "ic09", 512},
    {"icon_512x512@2x.png", "ic10", 1024},
}};

int fail(const std::string& why) {
  std::fprintf(stderr, "iconutil: %s\n", why.c_str());
  return 1;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// A PNG whose header says it is `side` pixels square.
bool is_png_of(const Bytes& png, std::uint32_t side) {
  static constexpr std::uint8_t SIG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 24 || !std::equal(SIG, SIG + 8, png.begin())) return false;
  if (std::string(png.begin() + 12, png.begin() + 16) != "IHDR") return false;
  return be32(&png[16]) == side && be32(&png[20]) == side;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() != 5 || a[0] != "-c" || a[1] != "icns" || a[2] != "-o")
    return fail("usage: iconutil -c icns -o OUT DIR.iconset");
  const std::string& out = a[3];
  std::string dir = a[4];
  if (!dir.ends_with(".iconset") && !dir.ends_with(".iconset/")) return fail(dir + ": not an .iconset folder");

  Bytes icns = {'i', 'c', 'n', 's', 0, 0, 0, 0};
  int found = 0;
  for (const Slot& slot : SLOTS) {
    auto png = read_file(dir + "/" + slot.file);
    if (!png) continue;
    if (!is_png_of(*png, slot.pixels))
      return fail(dir + "/" + slot.file + ": not a " + std::to_string(slot.pixels) + " x " +
                  std::to_string(slot.pixels) + " PNG");
    icns.insert(icns.end(), slot.type, slot.type + 4);
    put32(icns, static_cast<std::uint32_t>(png->size() + 8));
    icns.insert(icns.end(), png->begin(), png->end());
    ++found;
  }
  if (found == 0) return fail(dir + ": no icon pictures in the icon set");
  const auto total = static_cast<std::uint32_t>(icns.size());
  for (int i = 0; i < 4; ++i) icns[4 + i] = static_cast<std::uint8_t>(total >> (24 - 8 * i));
  tw::standin::PendingOutput pending(out);
  pending.write(icns);
  pending.commit();
  return 0;
}
