// Stands in for libFuzzer where the compiler has none: replays the given files, then, with
// -runs=N, feeds N mutations of them (bytes changed, cut, repeated) to the same entry point.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  long runs = 0;
  std::vector<std::vector<std::uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("-runs=", 0) == 0) { runs = std::stol(a.substr(6)); continue; }
    std::ifstream in(a, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  if (seeds.empty()) return 0;
  std::mt19937_64 rng(12345);
  for (long n = 0; n < runs; ++n) {
    std::vector<std::uint8_t> b = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const size_t at = rng() % b.size();
      switch (rng() % 5) {
        case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
        case 1: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 2: b.resize(at + 1); break;
        case 3: b.insert(b.begin() + at, b.begin() + at, b.begin() + std::min(b.size(), at + 1 + rng() % 16)); break;
        default: b[at] = (rng() & 1) ? 0xFF : 0x00;
      }
    }
    LLVMFuzzerTestOneInput(b.data(), b.size());
    if ((n + 1) % 10000 == 0) std::fprintf(stderr, "%ld runs\n", n + 1);
  }
  return 0;
}
