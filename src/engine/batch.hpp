// Many inputs at once: each input's work runs on a pool bounded by the cores and by a memory
// budget, while what it claims (free names, outputs) and its line come in input order, exactly as
// when the inputs run one after another.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/names.hpp"

namespace tw {

// What one input is expected to hold while it runs: cores for its own threads or its tools'
// processes, and bytes of memory at its peak.
struct Cost {
  unsigned cores = 1;
  std::uint64_t bytes = 0;
};

struct BatchPlan {
  unsigned cores = 1;         // the pool never runs more inputs than this
  std::uint64_t memory = 0;   // nor more than this many bytes of their costs, unless one runs alone
  std::vector<Cost> costs;    // one for each input, in input order
};

// The memory the machine has available.
std::uint64_t machine_memory();
// The cost of each input by its kind: a picture by its decoded size as its header gives it
// (width x height, four bytes a pixel, a few copies at once), tools by what they start.
BatchPlan plan_batch(std::span<const std::string> inputs);

using BatchWork = std::function<Outcome(size_t)>;
using BatchReport = std::function<void(const Outcome&)>;
// Runs work(i) for every input and hands each Outcome to report in input order, on the calling
// thread, as soon as it and every earlier one are done. A single input or a single core runs on
// the calling thread.
std::vector<Outcome> run_batch(const BatchPlan& plan, const BatchWork& work, const BatchReport& report = {});

// Inside one input's work: blocks until every earlier input of the batch has finished, so that
// what the work claims from here on is claimed in input order. Returns at once outside a batch.
void wait_for_turn();
// The pool worker running on this thread: 0 for the first and outside a batch.
unsigned batch_worker();

}  // namespace tw
