#include "engine/batch.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/kinds.hpp"
#include "engine/picture.hpp"
#include "engine/publish.hpp"
#include "engine/system.hpp"

namespace tw {
namespace {

constexpr std::uint64_t MIB = 1 << 20;
// A decoded picture is held as RGBA and copied about twice more on its way out (layout
// conversion, resampling, the encoder's own buffers).
constexpr std::uint64_t PICTURE_BYTES_PER_PIXEL = 4 * 3;
// A picture whose header we cannot read cheaply (TIFF, or one sips reads): about 20 megapixels.
constexpr std::uint64_t UNKNOWN_PICTURE_BYTES = 256 * MIB;

struct Shared {
  const BatchPlan* plan = nullptr;
  const BatchWork* work = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  size_t next = 0;      // the next input to start; inputs start in input order
  size_t finished = 0;  // inputs before this one have ended their turn
  size_t running = 0;
  unsigned cores_used = 0;
  std::uint64_t bytes_used = 0;
  std::vector<std::optional<Outcome>> outcomes;

  bool fits(const Cost& c) const {
    return running == 0 || (cores_used + c.cores <= plan->cores && bytes_used + c.bytes <= plan->memory);
  }
};

struct Current {
  Shared* batch = nullptr;
  size_t index = 0;
  unsigned worker = 0;
  Cost cost;
  bool cores_held = false;
  bool turn = false;
};
thread_local Current current;

// Publications wait for their input's turn.
struct TurnGate final : PublishGate {
  void wait_turn() override { wait_for_turn(); }
};

void work_loop(Shared& s, unsigned number) {
  current = {};
  current.batch = &s;
  current.worker = number;
  // The services below learn of the pool from here: temporary items get this worker's number,
  // publications wait for their input's turn.
  set_temp_worker(number);
  TurnGate gate;
  set_publish_gate(&gate);
  struct Ungate {
    ~Ungate() {
      set_publish_gate(nullptr);
      set_temp_worker(0);
      set_work_cores(0);
    }
  } ungate;
  const size_t n = s.plan->costs.size();
  std::unique_lock hold(s.lock);
  for (;;) {
    s.changed.wait(hold, [&] { return s.next >= n || s.fits(s.plan->costs[s.next]); });
    if (s.next >= n) return;
    const size_t i = s.next++;
    const Cost cost = s.plan->costs[i];
    s.cores_used += cost.cores;
    s.bytes_used += cost.bytes;
    ++s.running;
    current.index = i;
    current.cost = cost;
    current.cores_held = true;
    current.turn = false;
    set_work_cores(std::max(1u, cost.cores));
    hold.unlock();

    Outcome outcome = (*s.work)(i);
    wait_for_turn();

    hold.lock();
    s.outcomes[i] = std::move(outcome);
    s.finished = i + 1;
    if (current.cores_held) s.cores_used -= cost.cores;
    s.bytes_used -= cost.bytes;
    --s.running;
    s.changed.notify_all();
  }
}

std::uint32_t le16(const std::uint8_t* p) { return p[0] | p[1] << 8; }
std::uint32_t be16(const std::uint8_t* p) { return p[0] << 8 | p[1]; }
std::uint32_t le24(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16; }
std::uint32_t le32(const std::uint8_t* p) { return le24(p) | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint32_t be32(const std::uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

// The first frame's size from a JPEG's markers: every segment before it is skipped by its length.
std::optional<std::uint64_t> jpeg_pixels(int fd) {
  off_t at = 2;
  for (int segments = 0; segments < 1000; ++segments) {
    std::array<std::uint8_t, 9> m{};
    if (pread(fd, m.data(), m.size(), at) < 4 || m[0] != 0xFF) return std::nullopt;
    const std::uint8_t code = m[1];
    if (code == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (frame) return std::uint64_t(be16(&m[5])) * be16(&m[7]);
    if (code == 0xD9 || code == 0xDA) return std::nullopt;
    at += 2 + be16(&m[2]);
  }
  return std::nullopt;
}

// Width x height as the picture's header records it, when it is cheap to read.
std::optional<std::uint64_t> header_pixels(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<std::uint8_t, 32> h{};
  const ssize_t got = pread(fd, h.data(), h.size(), 0);
  std::optional<std::uint64_t> pixels;
  if (got == static_cast<ssize_t>(h.size())) {
    switch (sniff_picture(h)) {
      case PictureFormat::Jpeg: pixels = jpeg_pixels(fd); break;
      case PictureFormat::Png: pixels = std::uint64_t(be32(&h[16])) * be32(&h[20]); break;
      case PictureFormat::Gif: pixels = std::uint64_t(le16(&h[6])) * le16(&h[8]); break;
      case PictureFormat::Bmp: {
        const auto w = static_cast<std::int32_t>(le32(&h[18])), ht = static_cast<std::int32_t>(le32(&h[22]));
        pixels = std::uint64_t(w < 0 ? -std::int64_t(w) : w) * std::uint64_t(ht < 0 ? -std::int64_t(ht) : ht);
        break;
      }
      case PictureFormat::WebP:
        if (std::equal(h.begin() + 12, h.begin() + 16, "VP8X"))
          pixels = std::uint64_t(le24(&h[24]) + 1) * (le24(&h[27]) + 1);
        else if (std::equal(h.begin() + 12, h.begin() + 16, "VP8 "))
          pixels = std::uint64_t(le16(&h[26]) & 0x3FFF) * (le16(&h[28]) & 0x3FFF);
        else if (std::equal(h.begin() + 12, h.begin() + 16, "VP8L")) {
          const std::uint32_t bits = le32(&h[21]);
          pixels = std::uint64_t((bits & 0x3FFF) + 1) * (((bits >> 14) & 0x3FFF) + 1);
        }
        break;
      case PictureFormat::Ico: pixels = 256 * 256; break;
      default: break;
    }
  }
  close(fd);
  return pixels;
}

Cost cost_of(const std::string& path, unsigned share, unsigned cores) {
  switch (file_kind(path)) {
    case FileKind::Picture: {
      auto pixels = header_pixels(path);
      return {share, pixels ? *pixels * PICTURE_BYTES_PER_PIXEL : UNKNOWN_PICTURE_BYTES};
    }
    case FileKind::Audio: return {share, 64 * MIB};
    // The encoders behind the video presets and the office suite use several cores of their own.
    case FileKind::Video: return {std::max(share, std::min(cores, 4u)), 512 * MIB};
    case FileKind::Document: return {std::max(share, std::min(cores, 2u)), 512 * MIB};
    // Page rendering starts a worker process for every core.
    case FileKind::Pdf: return {cores, 256 * MIB};
    default: return {1, 0};
  }
}

}  // namespace

std::uint64_t machine_memory() {
  if (std::FILE* f = std::fopen("/proc/meminfo", "re")) {
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    std::fclose(f);
    if (found) return static_cast<std::uint64_t>(kb) * 1024;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : 1024 * MIB;
}

BatchPlan plan_batch(std::span<const std::string> inputs) {
  BatchPlan plan;
  plan.cores = machine_cores();
  // Leave a quarter of what is available to everything else on the machine.
  plan.memory = machine_memory() / 4 * 3;
  const unsigned share = std::max<unsigned>(1, static_cast<unsigned>(plan.cores / std::max<size_t>(1, inputs.size())));
  plan.costs.reserve(inputs.size());
  for (const auto& in : inputs) plan.costs.push_back(cost_of(in, share, plan.cores));
  return plan;
}

std::vector<Outcome> run_batch(const BatchPlan& plan, const BatchWork& work, const BatchReport& report) {
  const size_t n = plan.costs.size();
  std::vector<Outcome> out;
  out.reserve(n);
  // Inputs that finish early wait for their turn holding memory but no core, so the pool has
  // room for more of them than there are cores.
  const size_t threads = plan.cores <= 1 ? 1 : std::min<size_t>(n, 2 * size_t(plan.cores));
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) {
      out.push_back(work(i));
      if (report) report(out.back());
    }
    return out;
  }
  Shared s;
  s.plan = &plan;
  s.work = &work;
  s.outcomes.resize(n);
  std::vector<std::jthread> pool;
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(work_loop, std::ref(s), static_cast<unsigned>(t));
  for (size_t i = 0; i < n; ++i) {
    std::unique_lock hold(s.lock);
    s.changed.wait(hold, [&] { return s.outcomes[i].has_value(); });
    out.push_back(std::move(*s.outcomes[i]));
    s.outcomes[i].reset();
    hold.unlock();
    if (report) report(out.back());
  }
  return out;
}

void wait_for_turn() {
  Shared* s = current.batch;
  if (!s || current.turn) return;
  std::unique_lock hold(s->lock);
  if (s->finished != current.index) {
    // Done with its own work: its cores go to the next input while it waits.
    if (current.cores_held) {
      s->cores_used -= current.cost.cores;
      current.cores_held = false;
      s->changed.notify_all();
    }
    s->changed.wait(hold, [&] { return s->finished == current.index; });
  }
  current.turn = true;
}

unsigned batch_worker() { return current.worker; }

}  // namespace tw
