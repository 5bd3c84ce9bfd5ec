/*
 * Turns the command line into calls to the engine, and their Outcomes into printed lines and an
 * exit code. cli_main picks the command by its first argument and gathers the Outcomes. Batches
 * print each Outcome through print_outcome as they go and set `printed`, so that cli_main adds
 * just the summary; otherwise it prints everything at the end. Results go to stdout, failures and
 * notes to stderr. Wrong usage gives exit code 2, a failed Outcome 1.
 */
#include "main/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>

#include "engine/compress.hpp"
#include "engine/convert.hpp"
#include "engine/join.hpp"
#include "engine/kinds.hpp"
#include "engine/pdf.hpp"
#include "main/qr.hpp"
#include "main/setup.hpp"
#include "main/strip.hpp"
#include "main/target.hpp"

namespace tw {
namespace {

// A failed write (a reader that went away) is not ours to report: there is nowhere to say it.
void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
}

std::uint8_t usage() {
  std::fwrite(USAGE.data(), 1, USAGE.size(), stderr);
  return 2;
}

bool all_of_kind(std::span<const std::string> inputs, std::initializer_list<FileKind> kinds) {
  return std::ranges::all_of(inputs, [&](const std::string& p) {
    return std::ranges::find(kinds, file_kind(p)) != kinds.end();
  });
}

// One PDF made of all the inputs: a single Outcome measured against all of them.
Outcome joined(std::span<const std::string> inputs, Result<std::string> made) {
  if (!made) return Outcome::fail(std::move(made.error()));
  return Outcome::ok(saved_line(inputs, std::move(*made)));
}

void print_outcome(const Outcome& o) {
  write_line(o.failed ? stderr : stdout, o.text);
  if (!o.note.empty()) write_line(stderr, o.note);
}

// Each file alone runs as a batch whose lines are printed as their turns come; `printed` tells
// whether they were.
std::vector<Outcome> to(std::string_view format, std::span<const std::string> inputs, bool& printed) {
  // Pictures alone, even a single one, become one PDF. Pictures mixed with PDFs, or several PDFs,
  // are joined into one. A single PDF, or a list with a file of another kind, goes on to
  // convert_files.
  if (format == "pdf") {
    if (all_of_kind(inputs, {FileKind::Picture})) return {joined(inputs, pictures_to_pdf(inputs))};
    if (inputs.size() > 1 && all_of_kind(inputs, {FileKind::Picture, FileKind::Pdf}))
      return {joined(inputs, join_pdf(inputs))};
  }
  printed = true;
  return convert_files(inputs, format, print_outcome);
}

std::vector<Outcome> compress(std::string_view value, std::span<const std::string> inputs, bool& printed) {
  auto target = parse_compress_target(value);
  // `printed` is still false here, so cli_main prints this failure itself.
  if (!target) return {Outcome::fail(std::move(target.error()))};
  printed = true;
  return compress_files(inputs, *target, print_outcome);
}

}  // namespace

bool print_outcomes(std::span<const Outcome> outcomes) {
  for (const auto& o : outcomes) print_outcome(o);
  return print_summary(outcomes);
}

// Returns true when something failed, also for a single Outcome, which gets no summary line. Five
// Outcomes with two failures give "3 saved · 2 failed (...)", with the first failure in the
// brackets.
bool print_summary(std::span<const Outcome> outcomes) {
  auto failed = failed_outcomes(outcomes);
  size_t total = outcomes.size();
  if (total > 1) {
    if (failed.empty())
      write_line(stdout, fmt::format("{} saved", total));
    else
      write_line(stdout, fmt::format("{} saved \u00B7 {} failed ({})", total - failed.size(), failed.size(),
                                     *failed.front()));
  }
  return !failed.empty();
}

std::uint8_t cli_main(std::span<const std::string> args) {
  const size_t n = args.size();
  if (n == 0) return static_cast<std::uint8_t>(setup(true));
  const std::string& command = args[0];
  // Past this line there are at least two arguments, so args[1] can be read without a further
  // check.
  if (n == 1) return command == "--setup-quiet" ? static_cast<std::uint8_t>(setup(false)) : usage();

  if (command == "--targets") {
    auto inputs = args.subspan(1);
    auto names = shared_targets(inputs);
    // An empty name marks the end of the list.
    for (auto name = names.next(); !name.empty(); name = names.next()) write_line(stdout, name);
    return 0;
  }

  std::vector<Outcome> outcomes;
  bool printed = false;
  if (command == "--qr") {
    // The third argument is optional; a null pointer stands for its absence.
    outcomes.push_back(make_qr(args[1], n >= 3 ? &args[2] : nullptr));
  } else if (command == "--strip") {
    outcomes = strip_info(args.subspan(1));
  } else if (command == "--scan-qr") {
    outcomes = scan_qr(args.subspan(1));
  } else if (command == "--to" && n >= 3) {
    // With a format but no files, the test on n fails and the command ends in usage; --compress
    // below works the same way.
    outcomes = to(args[1], args.subspan(2), printed);
  } else if (command == "--compress" && n >= 3) {
    outcomes = compress(args[1], args.subspan(2), printed);
  } else {
    return usage();
  }
  // Both print functions return true for a failure, which becomes exit code 1.
  return (printed ? print_summary(outcomes) : print_outcomes(outcomes)) ? 1 : 0;
}

}  // namespace tw
