#include "pages.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <vector>

#include "engine/picture.hpp"
#include "engine/written.hpp"
#include "output.hpp"
#include "pdf/pagetree.hpp"

namespace twp {
namespace {

constexpr double DPI = 144;
constexpr int JPEG_QUALITY = 90;
constexpr int LOCKED = 2;  // tw_pdf_open's status for a PDF that needs a password

// The renderer module's entry points (poppler.cpp).
struct Renderer {
  struct Pdf;
  Pdf* (*open)(const char* path, int* status);
  int (*page_count)(Pdf*);
  double (*page_weight)(Pdf*, int index);
  int (*draw)(Pdf*, int index, double dpi, int (*take)(void*, const unsigned char*, int, int), void* context);
  void (*close)(Pdf*);
};

tw::Result<Renderer> renderer() {
  static const tw::Result<Renderer> loaded = []() -> tw::Result<Renderer> {
    constexpr const char* NAME = "libtwpages.so";
    const std::string path = tw::platform_folder() + "/" + NAME;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    Renderer r{};
    if (module) {
      r.open = reinterpret_cast<decltype(r.open)>(dlsym(module, "tw_pdf_open"));
      r.page_count = reinterpret_cast<decltype(r.page_count)>(dlsym(module, "tw_pdf_page_count"));
      r.page_weight = reinterpret_cast<decltype(r.page_weight)>(dlsym(module, "tw_pdf_page_weight"));
      r.draw = reinterpret_cast<decltype(r.draw)>(dlsym(module, "tw_pdf_draw"));
      r.close = reinterpret_cast<decltype(r.close)>(dlsym(module, "tw_pdf_close"));
      if (r.open && r.page_count && r.page_weight && r.draw && r.close) return r;
    }
    const char* why = dlerror();
    std::string cause = why ? why : "not found";
    // The loader names the module by its whole path; the name is enough beside the cause.
    if (cause.starts_with(path + ": ")) cause.erase(0, path.size() + 2);
    return std::unexpected(fmt::format("the page renderer {} can't be loaded: {}", NAME, cause));
  }();
  return loaded;
}

// What the workers share: the next page to draw, and the error of a disk that refused a page.
struct Shared {
  std::atomic<int> next{0};
  std::atomic<int> refused{0};
};

struct Page {
  std::string path;
  bool png;
  std::atomic<int>* refused;
};

// Encodes the rows where the renderer drew them and writes the picture. A page that cannot be
// written is left out, as the script leaves it out, unless the disk refused it: then the pages
// that are there are not all the pages, and the whole run fails in the disk's words.
int write_page(void* context, const unsigned char* rows, int width, int height) {
  const auto& page = *static_cast<const Page*>(context);
  auto data = tw::encode_rgb8_rows(rows, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                   page.png, JPEG_QUALITY);
  if (!data) return 0;
  int err = 0;
  if (auto pending = PendingFile::beside(page.path); !pending) {
    err = tw::system_error_number(pending.error()).value_or(0);
  } else if (int fd = open(pending->path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); fd < 0) {
    err = errno;
  } else if (auto written = tw::write_all(fd, *data); !written) {
    err = written.error();
    close(fd);
  } else if (close(fd) != 0) {
    err = errno;
  } else if (auto committed = pending->commit(); !committed) {
    err = committed.error();
  }
  if (tw::disk_refused(err)) page.refused->store(err);
  return 0;
}

}  // namespace

tw::Result<size_t> render_pdf_pages(const std::string& source, const std::string& folder, const std::string& ext) {
  auto r = renderer();
  if (!r) return std::unexpected(r.error());
  int status = 0;
  Renderer::Pdf* pdf = r->open(source.c_str(), &status);
  if (!pdf) return std::unexpected(status == LOCKED ? "the PDF has a password" : "not a PDF macOS can open");
  // Poppler draws a tree of any depth, but qpdf's recursive walk (joining and compressing) does
  // not: past the limit one file gets one answer on every road.
  if (!tw::standin::page_tree_is_shallow(source)) {
    r->close(pdf);
    return std::unexpected("not a PDF macOS can open");
  }
  const int n = std::max(0, r->page_count(pdf));
  const bool png = ext == "png";
  void* mapped = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  Shared alone;
  Shared& shared = mapped == MAP_FAILED ? alone : *new (mapped) Shared;
  auto draw = [&](int i) {
    Page page{fmt::format("{}/{}.{}", folder, i + 1, ext), png, &shared.refused};
    // A full disk takes no more pages.
    if (!shared.refused.load()) r->draw(pdf, i, DPI, write_page, &page);
  };

  // Pages render independently, in worker processes: poppler's text rendering is not safe to
  // run in several threads of one process. The workers are forked once the document is open, so
  // none reads it again, and take the next page from a counter in shared memory, the heaviest
  // pages first: what is left for the end is quick, so no worker finishes long after the others.
  const int workers = std::min<int>(n, static_cast<int>(tw::machine_cores()));
  if (mapped == MAP_FAILED || workers <= 1) {
    for (int i = 0; i < n; ++i) draw(i);
  } else {
    std::atomic<int>* next = &shared.next;
    std::vector<std::pair<double, int>> heaviest;
    for (int i = 0; i < n; ++i) heaviest.emplace_back(r->page_weight(pdf, i), i);
    std::stable_sort(heaviest.begin(), heaviest.end(), [](auto& a, auto& b) { return a.first > b.first; });
    auto work = [&] {
      for (int i; (i = (*next)++) < n;) draw(heaviest[static_cast<size_t>(i)].second);
    };
    std::vector<pid_t> children;
    const pid_t parent = getpid();
    for (int t = 1; t < workers; ++t) {
      pid_t pid = fork();
      if (pid == 0) {
        // A worker draws for its parent only: it ends with it, however the parent ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        work();
        _exit(0);
      }
      if (pid > 0) children.push_back(pid);
    }
    work();
    for (pid_t pid : children)
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  }
  const int refused = shared.refused.load();
  if (mapped != MAP_FAILED) munmap(mapped, sizeof(Shared));
  r->close(pdf);
  if (refused) return std::unexpected(tw::os_error_text(refused));
  return static_cast<size_t>(n);
}

}  // namespace twp
