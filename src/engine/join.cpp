#include "engine/join.hpp"

#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>

#include "engine/kinds.hpp"
#include "engine/names.hpp"
#include "engine/paths.hpp"
#include "engine/pdf.hpp"
#include "engine/process.hpp"
#include "engine/scripts.hpp"

namespace tw {

std::optional<std::string> join_part(const std::string& input, size_t position, const std::string& join_folder,
                                     std::optional<std::string>& failure) {
  if (file_kind(input) == FileKind::Pdf) return input;
  std::string copy = fmt::format("{}/{}.{}", join_folder, position, path_extension(input).value_or(""));
  std::error_code ec;
  std::filesystem::copy_file(input, copy, ec);
  if (ec) {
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

Result<std::string> join_pdf(std::span<const std::string> paths) {
  auto folder = fresh_temp_folder("-join");
  if (!folder) return std::unexpected(folder.error());

  // The output's name is claimed now, empty, so that nothing else can take it while the join
  // runs; the script then replaces only this file of ours.
  std::string output = free_name(paths.front(), "", "pdf");
  auto claimed = create_new(output, paths.front(), "", "pdf");
  if (claimed) close(*claimed);

  std::optional<std::string> failure;
  std::vector<std::string> args;
  for (size_t i = 0; i < paths.size() && !failure; ++i)
    if (auto part = join_part(paths[i], i, *folder, failure)) args.push_back(std::move(*part));
  if (!failure && !claimed) failure = "could not write the PDF";
  if (!failure) {
    args.push_back(output);
    if (auto done = run_jxa(JOIN_PDF_JS, args); !done) failure = std::move(done.error());
  }
  remove_all_quietly(*folder);
  if (!failure) return output;
  if (claimed) unlink(output.c_str());
  return std::unexpected(std::move(*failure));
}

}  // namespace tw
