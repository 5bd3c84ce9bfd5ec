/*
 * Joins PDFs and pictures into one PDF through a script. join_pdf makes a temporary folder, asks
 * join_part for one PDF path per input, passes those paths to the script with the output path
 * last, and publishes the result. The steps share one `failure` message: once it is set the later
 * steps are skipped, but control still reaches the removal of the folder.
 */
#include "engine/join.hpp"

#include <filesystem>
#include <fmt/format.h>

#include "engine/kinds.hpp"
#include "engine/names.hpp"
#include "engine/paths.hpp"
#include "engine/pdf.hpp"
#include "engine/process.hpp"
#include "engine/publish.hpp"
#include "engine/scripts.hpp"
#include "engine/written.hpp"

namespace tw {

// A PDF is used where it lies. A picture is first copied under its position, so a/x.png at 1 and
// b/x.png at 2 become 1.png and 2.png and don't collide.
std::optional<std::string> join_part(const std::string& input, size_t position, const std::string& join_folder,
                                     std::optional<std::string>& failure) {
  if (file_kind(input) == FileKind::Pdf) return input;
  std::string copy = fmt::format("{}/{}.{}", join_folder, position, path_extension(input).value_or(""));
  std::error_code ec;
  std::filesystem::copy_file(input, copy, ec);
  if (ec) {
    // Names the input the user gave, not the numbered copy.
    failure = fmt::format("{}: {}", file_name_of(input), os_error_text(ec.value()));
    return std::nullopt;
  }
  auto page = pictures_to_pdf(std::span(&copy, 1));
  if (!page) {
    failure = std::move(page.error());
    return std::nullopt;
  }
  return std::move(*page);
}

// `paths` must not be empty, since its first element places the output and names it in messages.
Result<std::string> join_pdf(std::span<const std::string> paths) {
  auto folder = fresh_temp_folder("-join");
  if (!folder) return std::unexpected(folder.error());

  // A disk that took no more is told in its words, about the output beside the first input.
  auto disk_failure = [&](const std::string& text) -> std::optional<std::string> {
    // Yields nothing for other kinds of error, which lets each caller supply its own wording
    // through value_or.
    auto err = system_error_number(text);
    if (!err || !disk_refused(*err)) return std::nullopt;
    return fmt::format("{}: {}", file_name_of(paths.front()), text);
  };
  std::optional<std::string> failure;
  auto output = Pending::beside(paths.front(), "", "pdf");
  if (!output) failure = disk_failure(output.error()).value_or("could not write the PDF");
  std::vector<std::string> args;
  // Stops at the first input that fails; the order of `args` is the page order of the result.
  for (size_t i = 0; i < paths.size() && !failure; ++i)
    if (auto part = join_part(paths[i], i, *folder, failure)) args.push_back(std::move(*part));
  Result<std::string> published;
  if (!failure) {
    args.push_back(output->path());
    if (auto done = run_jxa(JOIN_PDF_JS, args); !done) failure = disk_failure(done.error()).value_or(done.error());
  }
  if (!failure) {
    published = output->publish(Check::Whole);
    if (!published) failure = fmt::format("{}: {}", file_name_of(paths.front()), published.error());
  }
  // Must come after the script has run, because the one-page PDFs it reads are in this folder.
  remove_all_quietly(*folder);
  if (failure) return std::unexpected(std::move(*failure));
  return published;
}

}  // namespace tw
