// The tool window's services that work without a screen: tool arguments, the job runner, free
// names, and whether the tool pages are present.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace drevel {

struct Pane {
  // A refusal or failure: one sentence for the user.
  struct Err {
    std::string message;
    bool operator==(const Err&) const = default;
  };

  // The tool pages are present in the app bundle (worked out once).
  static bool ready();
  // The same test for a given resources folder.
  static bool readyAt(const std::string& resources);

  // tw-convert arguments for a tool operation and its options, or a refusal.
  static std::expected<std::vector<std::string>, Err> args(const std::string& op, const nlohmann::json& options,
                                                           const std::vector<std::string>& files);

  // Outputs of a run: the new entries of its job folder, sorted by path.
  using Outcome = std::expected<std::vector<std::string>, Err>;
  // Runs tw-convert on copies of `files` in a new job folder, off the main thread; `done` runs
  // once, always on the main queue.
  static void run(const std::vector<std::string>& arguments, const std::vector<std::string>& files,
                  std::function<void(Outcome)> done);
};

// Opens a tool window for `tool` and the files; with `done` a hidden automatic one, whose page
// reports its outcome through `done` (on the main queue) when it closes the window.
void openPane(const std::string& tool, const std::vector<std::string>& files,
              std::optional<std::function<void(bool ok, std::string text)>> done);

// The path in `folder` of the first free variant of `name`'s last component:
// photo.jpg, photo 2.jpg, photo 3.jpg ... It only looks.
std::string freeName(const std::string& folder, const std::string& name);

}  // namespace drevel
