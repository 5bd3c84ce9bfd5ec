// The tool window's life: made for a tool id and files, shown growing from the drop point (or
// kept invisible when automatic), closed shrinking back, its unkept results deleted.
#include <cstdlib>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/paths.hpp"
#include "engine/system.hpp"
#include "kit/desktop.hpp"
#include "kit/kit.hpp"
#include "kit/window.hpp"
#include "pane/pane.hpp"
#include "panel/kinds.hpp"
#include "panel/log.hpp"

namespace drevel {
namespace {

const char* const offlineRules =
    R"([{"trigger":{"url-filter":".*"},"action":{"type":"block"}},)"
    R"({"trigger":{"url-filter":"^tarnwick:"},"action":{"type":"ignore-previous-rules"}},)"
    R"({"trigger":{"url-filter":"^blob:"},"action":{"type":"ignore-previous-rules"}},)"
    R"({"trigger":{"url-filter":"^data:"},"action":{"type":"ignore-previous-rules"}},)"
    R"({"trigger":{"url-filter":"^about:"},"action":{"type":"ignore-previous-rules"}}])";

const char* const unsafePage = "This tool can't be opened: its page couldn't be kept offline.";
const char* const pageMissing = "This tool can't be opened: its page couldn't be shown.";

// The keep route has answered for the result `rid` of `entries` entries: where it went, beside
// the first input, under the name the reply gives for one entry.
void noteKept(Pane& pane, const std::string& rid, size_t entries, const std::string& reply) {
  const auto answer = nlohmann::json::parse(reply, nullptr, false);
  if (!answer.is_object() || answer.value("ok", false) != true) return;
  const std::string folder = tw::path_parent(pane.files[0]);
  if (entries != 1) {
    pane.kept[rid] = folder;
  } else if (auto name = answer.find("name"); name != answer.end() && name->is_string()) {
    pane.kept[rid] = folder + "/" + name->get<std::string>();
  }
}

}  // namespace

std::vector<std::shared_ptr<Pane>> Pane::open;
std::function<void()> Pane::closed;

Pane::Pane(std::vector<std::string> files, std::string root, std::optional<Done> done)
    : files(std::move(files)), root(std::move(root)), done(std::move(done)) {}

Pane::~Pane() { dropUnfinished(); }

// A test's script (TW_WINDOW_EVAL), run once the tool page itself has loaded: run earlier, it
// would run in the blank page before it and end with it.
void Pane::evaluateWhenLoaded(std::weak_ptr<Pane> self, std::string body) {
  auto me = self.lock();
  if (!me || !me->window) return;
  me->window->evaluate("return location.href.startsWith('tarnwick://app/') && document.readyState === 'complete';",
                       [self, body](bool ok, std::string loaded) {
                         if (ok && loaded == "true") {
                           auto me = self.lock();
                           if (!me || !me->window) return;
                           me->window->evaluate(body, [](bool ok, std::string text) {
                             log([&] { return std::string("eval: ") + (ok ? "success(" : "failure(") + text + ")"; });
                           });
                         } else {
                           kit::after(0.1, [self, body] { evaluateWhenLoaded(self, body); });
                         }
                       });
}

std::shared_ptr<Pane> Pane::init(const std::string& tool, const std::vector<std::string>& files,
                                 std::optional<Done> done) {
  const bool automatic = done.has_value();
  auto pane = std::make_shared<Pane>(files, kit::resourcesPath() + "/editors", std::move(done));
  const std::string path = pagePath(tool, files);
  const auto [size, least] = sizes(tool, files);
  const kit::Point pointer = kit::pointerNow();
  const kit::Rect frame = placement(pointer, kit::displaysNow(), size);
  std::weak_ptr<Pane> self = pane;
  kit::ToolWindow::Events events;
  events.request = [self](const std::string& url, const std::string& method, kit::ToolWindow::Reader body,
                          kit::ToolWindow::Answer answer) {
    log([&] { return "window: " + method + " " + url.substr(0, 140); });
    auto me = self.lock();
    if (!me) return;
    Request r = decodeRequest(url, method, {});
    r.stream = std::move(body);
    // A result about to be kept: its id and how many entries it has.
    std::optional<std::pair<std::string, size_t>> keeping;
    if (method == "POST" && r.path.size() == 1 && r.path[0] == "keep")
      if (auto rid = r.query.find("rid"); rid != r.query.end())
        if (auto it = me->results.find(rid->second); it != me->results.end())
          keeping = std::pair(rid->second, it->second.size());
    me->serve(r, [self, keeping, answer](Reply reply) {
      if (auto me = self.lock(); me && keeping) noteKept(*me, keeping->first, keeping->second, reply.body);
      answer({reply.status, reply.type, reply.body, reply.file ? reply.file->fd : -1,
              reply.file ? reply.file->length : 0});
    });
  };
  events.input = [self](long long index) {
    auto me = self.lock();
    log([&] { return "window: read " + std::to_string(index); });
    return me ? me->openInput(index) : -1;
  };
  events.saveStart = [self](long long index, const std::string& name) {
    auto me = self.lock();
    log([&] { return "window: save " + std::to_string(index) + " " + name.substr(0, 140); });
    return me ? me->beginSave(index, name) : Pane::Saving{};
  };
  events.saveEnd = [self](unsigned long long token, bool written, unsigned long long length) {
    auto me = self.lock();
    return me ? me->endSave(token, written, length) : std::string();
  };
  events.open = [self](const std::string& url) {
    const Request link = decodeRequest(url, "GET", {});
    if (link.path.empty() || link.path[0] != "result") return false;
    auto me = self.lock();
    std::optional<std::string> path = me ? me->opened(url) : std::nullopt;
    if (!path && me && link.path.size() == 2)
      if (auto it = me->kept.find(link.path[1]); it != me->kept.end()) path = it->second;
    if (path) {
      log([&] { return "window: open " + *path; });
      kit::openWithDefault(*path);
    }
    // A link to a result never replaces the page, also once the result has gone.
    return true;
  };
  events.loadStarted = [self] {
    if (auto me = self.lock()) me->pageChanged();
  };
  events.loadFailed = [self] {
    // A hidden window whose page cannot be shown would never report: its drop fails now.
    auto me = self.lock();
    if (me && !me->closing) me->failHidden(pageMissing);
  };
  events.shouldClose = [self] {
    auto me = self.lock();
    return !me || me->windowShouldClose();
  };
  events.willClose = [self] {
    if (auto me = self.lock()) me->windowWillClose();
  };
  pane->window = kit::ToolWindow::make(frame, files.size() == 1 ? fileName(files[0]) : std::to_string(files.size()) + " files",
                                       std::move(events));
  pane->window->setMinimum(least.width, least.height);
  pane->drop = pointer;
  log([&] { return "window opens tarnwick://app/" + path; });
  pane->window->loadOffline(address(tool, files, automatic), offlineRules, [self](const std::string& error) {
    log([&] { return "offline rules: Optional(" + error + ")"; });
    // Without its rules the page could reach the network, so it is not loaded: a hidden
    // window fails its drop now, a visible one says why it stays empty.
    auto me = self.lock();
    if (!me || me->closing) return;
    if (me->done) me->failHidden(unsafePage);
    else if (me->window) me->window->showMessage(unsafePage);
  });
  if (debug)
    if (const char* script = std::getenv("TW_WINDOW_EVAL")) evaluateWhenLoaded(self, script);
  open.push_back(pane);
  if (!automatic) {
    pane->window->setFrame({pointer.x - 40, pointer.y - 40, 80, 80});
    pane->window->setAlpha(0);
    pane->window->present(false);
    pane->window->animate(frame, 1, 0.36, [](double t) { return bezier(0.2, 0.9, 0.1, 1.0, t); }, {});
  } else {
    pane->window->setAlpha(0);
    pane->window->present(true);
  }
  return pane;
}

void Pane::failHidden(const std::string& text) {
  if (!done) return;
  Done report = std::move(*done);
  done.reset();
  report(false, text);
  close();
}

void Pane::close() {
  closing = true;
  if (!window) {
    windowWillClose();
    return;
  }
  if (drop && !kit::reduceMotion()) {
    std::weak_ptr<Pane> self = weak_from_this();
    window->setMinimum(1, 1);
    window->animate({drop->x - 30, drop->y - 30, 60, 60}, 0, 0.24,
                    [](double t) { return bezier(0.55, 0, 0.9, 0.4, t); }, [self] {
                      if (auto me = self.lock()) me->window->close();
                    });
    return;
  }
  window->close();
}

bool Pane::windowShouldClose() {
  if (!drop || closing) return true;
  close();
  return false;
}

void Pane::windowWillClose() {
  if (gone) return;
  gone = true;
  // The list may hold the last reference: this object stays until the loop's next turn.
  auto keep = shared_from_this();
  std::erase_if(open, [this](const std::shared_ptr<Pane>& p) { return p.get() == this; });
  for (const auto& [id, entries] : results)
    for (const auto& e : entries) tw::remove_all_quietly(tw::path_parent(e));
  results.clear();
  dropUnfinished();
  kit::onMain([keep] {});
  if (open.empty() && closed) closed();
}

void openPane(const std::string& tool, const std::vector<std::string>& files, std::optional<Done> done) {
  Pane::init(tool, files, std::move(done));
}

}  // namespace drevel
