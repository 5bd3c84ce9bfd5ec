#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <thread>

#include "engine/batch.hpp"
#include "engine/system.hpp"
#include "support.hpp"

using namespace tw;
using namespace std::chrono_literals;

namespace {

BatchPlan plan_of(unsigned cores, std::uint64_t memory, std::vector<Cost> costs) { return {cores, memory, costs}; }

// Waits (a generous limit, never a fixed sleep) until `ready` holds; false when it never did.
struct Meeting {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  void arrive() {
    std::lock_guard hold(m);
    ++count;
    cv.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock hold(m);
    return cv.wait_for(hold, 60s, [&] { return count >= n; });
  }
};

}  // namespace

TEST(Batch, LaterInputsFinishingFirstStillComeAndClaimInInputOrder) {
  constexpr int N = 6;
  Meeting at_turn;
  std::mutex m;
  std::vector<int> claims;
  std::vector<std::string> reported;
  bool all_met = true;
  auto out = run_batch(
      plan_of(N, 1000, std::vector<Cost>(N, {1, 1})),
      [&](size_t i) {
        // The first input only goes on once every other one is done with its own work.
        if (i == 0) all_met = at_turn.wait_for(N - 1);
        if (i > 0) at_turn.arrive();
        wait_for_turn();
        std::lock_guard hold(m);
        claims.push_back(static_cast<int>(i));
        return i == 3 ? Outcome::fail("three failed") : Outcome::ok(std::to_string(i));
      },
      [&](const Outcome& o) { reported.push_back(o.text); });
  EXPECT_TRUE(all_met) << "the inputs did not run at once";
  EXPECT_EQ(claims, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(reported, (std::vector<std::string>{"0", "1", "2", "three failed", "4", "5"}));
  ASSERT_EQ(out.size(), size_t(N));
  for (int i = 0; i < N; ++i) EXPECT_EQ(out[i].text, reported[i]);
  EXPECT_TRUE(out[3].failed);
}

TEST(Batch, CoresAndMemoryBoundWhatRunsAtOnce) {
  struct Case {
    unsigned cores;
    std::uint64_t memory;
    std::vector<Cost> costs;
    int at_most;
  };
  const std::vector<Case> cases = {
      {2, 1000, std::vector<Cost>(8, {1, 10}), 2},   // two cores
      {8, 100, std::vector<Cost>(8, {1, 60}), 1},    // room in memory for one at a time
      {8, 100, std::vector<Cost>(8, {1, 500}), 1},   // each too large for the budget: alone, but done
      {8, 1000, std::vector<Cost>(8, {4, 10}), 2},   // inputs of four cores each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at_most);
    std::atomic<int> running = 0, most = 0;
    std::atomic<unsigned> shares = 0;
    Meeting met;
    std::atomic<bool> pair_met = true;
    auto out = run_batch(plan_of(c.cores, c.memory, c.costs), [&](size_t i) {
      int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      shares = cores_for_one();
      // The first two meet when two may run at once.
      if (c.at_most == 2 && i < 2) {
        met.arrive();
        if (!met.wait_for(2)) pair_met = false;
      }
      --running;
      return Outcome::ok(std::to_string(i));
    });
    EXPECT_EQ(out.size(), c.costs.size());
    EXPECT_LE(most, c.at_most);
    EXPECT_TRUE(pair_met);
    EXPECT_EQ(shares, c.costs[0].cores);
  }
}

TEST(Batch, ConcurrentInputsRunOnWorkersOfTheirOwnAndOneCoreRunsOnTheCaller) {
  constexpr int N = 3;
  Meeting met;
  std::mutex m;
  std::set<unsigned> workers;
  run_batch(plan_of(N, 1000, std::vector<Cost>(N, {1, 1})), [&](size_t) {
    met.arrive();
    met.wait_for(N);
    std::lock_guard hold(m);
    workers.insert(batch_worker());
    return Outcome::ok("");
  });
  EXPECT_EQ(workers, (std::set<unsigned>{0, 1, 2}));

  const auto caller = std::this_thread::get_id();
  int on_caller = 0;
  run_batch(plan_of(1, 1000, std::vector<Cost>(4, {1, 1})), [&](size_t) {
    on_caller += std::this_thread::get_id() == caller;
    wait_for_turn();  // outside a pool: returns at once
    return Outcome::ok("");
  });
  EXPECT_EQ(on_caller, 4);
  EXPECT_EQ(cores_for_one(), machine_cores());
}

// Inputs that run at once each get temporary items of their own; the caller's stay unnumbered.
TEST(Batch, ConcurrentInputsGetTemporaryItemsOfTheirOwn) {
  constexpr int N = 3;
  Meeting met;
  std::mutex m;
  std::set<std::string> names;
  run_batch(plan_of(N, 1000, std::vector<Cost>(N, {1, 1})), [&](size_t) {
    met.arrive();
    met.wait_for(N);
    auto name = temp_item(".x");
    std::lock_guard hold(m);
    names.insert(name.value_or(""));
    return Outcome::ok("");
  });
  const std::string plain = fmt::format("{}/tw-convert-{}.x", temp_folder().value(), getpid());
  EXPECT_EQ(names.size(), size_t(N));
  EXPECT_TRUE(names.contains(plain));
  EXPECT_FALSE(names.contains(""));
  EXPECT_EQ(temp_item(".x").value(), plain);
}

// A picture's cost comes from its header: width x height, as written by an independent tool.
TEST(Batch, PlansPicturesByTheSizeTheirHeadersGive) {
  twtest::TempDir dir;
  const std::vector<std::string> files = {"a.jpg", "b.png", "c.gif", "d.bmp", "e.webp", "f.webp", "g.webp"};
  twtest::magick({"-size", "640x480", "plasma:", "-quality", "90", dir / "a.jpg"});
  twtest::magick({"-size", "641x481", "xc:red", dir / "b.png"});
  twtest::magick({"-size", "300x20", "xc:red", dir / "c.gif"});
  twtest::magick({"-size", "123x45", "xc:red", dir / "d.bmp"});
  twtest::magick({"-size", "333x222", "plasma:", "-quality", "80", dir / "e.webp"});                // lossy
  twtest::magick({"-size", "222x333", "xc:red", "-define", "webp:lossless=true", dir / "f.webp"});  // lossless
  twtest::magick({"-size", "100x50", "xc:rgba(255,0,0,0.5)", "-quality", "80", dir / "g.webp"});    // with alpha
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(dir / f);
  paths.push_back(dir / "h.tiff");  // unreadable cheaply: a fixed estimate
  twtest::write_file(paths.back(), "II*\0");
  const BatchPlan plan = plan_batch(paths);
  ASSERT_EQ(plan.costs.size(), paths.size());
  const std::vector<std::uint64_t> pixels = {640 * 480, 641 * 481, 300 * 20, 123 * 45, 333 * 222, 222 * 333, 100 * 50};
  for (size_t i = 0; i < pixels.size(); ++i) EXPECT_EQ(plan.costs[i].bytes, pixels[i] * 12) << files[i];
  EXPECT_EQ(plan.costs.back().bytes, 256u << 20);
  EXPECT_EQ(plan.cores, machine_cores());
  EXPECT_GT(plan.memory, 0u);
}
