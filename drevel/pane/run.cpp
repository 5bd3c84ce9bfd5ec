/*
 * Makes one conversion in a private folder and reports the new files found there. The inputs are
 * copied in, the converter runs on the copies, and whatever else the folder then holds is the
 * result. The work happens on a background queue and its outcome is handed back on the main one.
 * On success the job folder stays, holding the outputs, and removing it is left to whoever takes
 * the result.
 */
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "engine/paths.hpp"
#include "engine/system.hpp"
#include "kit/kit.hpp"
#include "pane/pane.hpp"
#include "panel/kinds.hpp"
#include "panel/start.hpp"

namespace drevel {
namespace {

namespace fs = std::filesystem;

const char* const couldNotMake = "It couldn't be made.";

std::string newUuid() {
  gchar* u = g_uuid_string_random();
  std::string s(u);
  g_free(u);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Erases each occurrence of `what`, which must not be empty: an empty match would be found at the
// same place forever.
std::string replaceAll(std::string text, const std::string& what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

// The work of one run, off the main thread. Every failure leaves no job folder behind.
Pane::Outcome work(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& files) {
  auto temp = tw::temp_folder();
  if (!temp) return std::unexpected(Pane::Err{couldNotMake});
  std::string job = *temp + "/tw-review-" + newUuid();
  std::error_code ec;
  fs::create_directories(*temp, ec);
  // mkdir fails on an existing path, so the job folder is certain to be new, and 0700 keeps it to
  // this user.
  if (mkdir(job.c_str(), 0700) != 0) return std::unexpected(Pane::Err{couldNotMake});
  // Used only once the folder exists, since it removes it.
  auto fail = [&](std::string message) {
    tw::remove_all_quietly(job);
    return std::unexpected(Pane::Err{std::move(message)});
  };

  std::vector<std::string> argv = arguments;
  std::set<std::string> copies;
  for (const auto& f : files) {
    std::string name = fileName(f);
    std::string copy = job + "/" + name;
    struct stat st;
    // Two inputs with the same last component would collide in the flat job folder; the second
    // finds the first's copy and the run fails.
    if (name.empty() || name == "." || name == ".." || lstat(copy.c_str(), &st) == 0) return fail(couldNotMake);
    // An input that is a link is copied as what it points to: a relative link would point
    // nowhere from the job folder. Links inside a folder stay links.
    const fs::path target = fs::canonical(f, ec);
    if (ec) return fail(couldNotMake);
    fs::copy(target, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return fail(couldNotMake);
    copies.insert(name);
    argv.push_back(copy);
  }

  auto printed = kit::runReading(program, argv, true);
  if (!printed) return fail(couldNotMake);
  std::string text = tw::to_text(*printed);

  std::vector<std::string> outputs;
  for (fs::directory_iterator it(job, ec), end; !ec && it != end; it.increment(ec))
    if (!copies.contains(it->path().filename().string())) outputs.push_back(it->path().string());
  // A listing that broke off could miss outputs, so it counts as a failure.
  if (ec) return fail(couldNotMake);
  // Directory order is unspecified; sorting makes the result repeatable.
  std::stable_sort(outputs.begin(), outputs.end());
  for (const auto& name : copies) tw::remove_all_quietly(job + "/" + name);

  if (!outputs.empty()) return outputs;
  std::string message = couldNotMake;
  size_t end = text.size();
  // Walks back from the end to the last line that isn't empty: for "a\nb\n" the first pass finds
  // nothing after the final line feed, the second takes "b". The job path is cut out so that the
  // message shows bare file names.
  while (end > 0) {
    size_t begin = text.rfind('\n', end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    if (end > begin) {
      message = replaceAll(text.substr(begin, end - begin), job + "/");
      break;
    }
    end = begin == 0 ? 0 : begin - 1;
  }
  return fail(message);
}

}  // namespace

void Pane::run(const std::vector<std::string>& arguments, const std::vector<std::string>& files,
               std::function<void(Outcome)> done) {
  // The lambda holds its own copies because the caller's references may be gone when it runs; it
  // is mutable so that `done` can be moved onward.
  kit::onGlobal([program = tw, arguments, files, done = std::move(done)]() mutable {
    auto outcome = work(program, arguments, files);
    kit::onMain([done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
  });
}

}  // namespace drevel
