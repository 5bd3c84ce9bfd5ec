#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <thread>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/picture.hpp"
#include "pages.hpp"
#include "output.hpp"
#include "pdf/pagetree.hpp"

namespace twp {
namespace {

constexpr double DPI = 144;
constexpr int JPEG_QUALITY = 90;

void quiet(const std::string&, void*) {}

// A failed write is not reported, as the script does not report it.
void write_page(const std::string& path, const tw::Bytes& data) {
  auto pending = PendingFile::beside(path);
  if (!pending) return;
  int fd = open(pending->path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0 || !tw::write_and_close(fd, data)) return;
  (void)pending->commit();
}

void render_one(poppler::document& doc, int index, const std::string& path, bool png) {
  std::unique_ptr<poppler::page> page(doc.create_page(index));
  if (!page) return;
  poppler::page_renderer r;
  r.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  r.set_image_format(poppler::image::format_rgb24);
  poppler::image img = r.render_page(page.get(), DPI, DPI);
  if (!img.is_valid()) return;
  // format_rgb24 is three bytes a pixel, red first, each row padded to a multiple of four.
  auto raster = tw::Raster::make(static_cast<std::uint32_t>(img.width()), static_cast<std::uint32_t>(img.height()),
                                 tw::Layout::Rgb8);
  if (!raster) return;
  const auto* px = reinterpret_cast<const unsigned char*>(img.const_data());
  const size_t row = raster->row_bytes(), stride = static_cast<size_t>(img.bytes_per_row());
  for (std::uint32_t y = 0; y < raster->height; ++y)
    std::memcpy(raster->samples.data() + y * row, px + y * stride, row);
  auto data = png ? tw::encode_png(*raster, false) : tw::encode_jpeg(*raster, JPEG_QUALITY);
  if (data) write_page(path, *data);
}

// Pages are pictures of their media box, as the desktop's thumbnails are; poppler renders the
// crop box. So when a page's crop box is smaller, a copy whose crop boxes are the media boxes is
// made in memory. None when no page needs it, or when qpdf cannot read the file.
std::optional<std::string> media_box_copy(poppler::document& doc, const std::string& source) {
  bool cropped = false;
  for (int i = 0, n = doc.pages(); i < n && !cropped; ++i) {
    std::unique_ptr<poppler::page> page(doc.create_page(i));
    if (!page) continue;
    const poppler::rectf media = page->page_rect(poppler::media_box), crop = page->page_rect(poppler::crop_box);
    cropped = media.left() != crop.left() || media.top() != crop.top() || media.width() != crop.width() ||
              media.height() != crop.height();
  }
  if (!cropped) return std::nullopt;
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(source.c_str());
    for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages())
      page.getObjectHandle().replaceKey("/CropBox", page.getMediaBox(true).shallowCopy());
    QPDFWriter w(pdf);
    w.setOutputMemory();
    w.setStreamDataMode(qpdf_s_preserve);
    w.write();
    auto buffer = w.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

tw::Result<size_t> render_pdf_pages(const std::string& source, const std::string& folder, const std::string& ext) {
  poppler::set_debug_error_function(quiet, nullptr);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(source));
  if (!doc) return std::unexpected("not a PDF macOS can open");
  if (doc->is_locked()) return std::unexpected("the PDF has a password");
  // Poppler draws a tree of any depth, but qpdf's recursive walk (below for cropped pages, and in
  // joining and compressing) does not: past the limit one file gets one answer on every road.
  if (!tw::standin::page_tree_is_shallow(source)) return std::unexpected("not a PDF macOS can open");
  const std::optional<std::string> uncropped = media_box_copy(*doc, source);
  auto load = [&]() -> poppler::document* {
    return uncropped ? poppler::document::load_from_raw_data(uncropped->data(), static_cast<int>(uncropped->size()))
                     : poppler::document::load_from_file(source);
  };
  if (uncropped) {
    std::unique_ptr<poppler::document> copy(load());
    if (copy) doc = std::move(copy);
  }
  const int n = std::max(0, doc->pages());
  const bool png = ext == "png";
  auto path_of = [&](int i) { return fmt::format("{}/{}.{}", folder, i + 1, ext); };

  // Pages render independently, in worker processes: poppler's text rendering is not safe to
  // run in several threads of one process. Each worker opens the file itself (a shared
  // descriptor would share its offset) and takes the next page from a counter in shared memory.
  const int workers = std::min<int>(n, std::max(1u, std::thread::hardware_concurrency()));
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED || workers <= 1) {
    for (int i = 0; i < n; ++i) render_one(*doc, i, path_of(i), png);
  } else {
    auto* next = new (shared) std::atomic<int>(0);
    std::vector<pid_t> children;
    const pid_t parent = getpid();
    for (int t = 1; t < workers; ++t) {
      pid_t pid = fork();
      if (pid == 0) {
        // A worker draws for its parent only: it ends with it, however the parent ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        std::unique_ptr<poppler::document> own(load());
        if (own)
          for (int i; (i = (*next)++) < n;) render_one(*own, i, path_of(i), png);
        _exit(0);
      }
      if (pid > 0) children.push_back(pid);
    }
    for (int i; (i = (*next)++) < n;) render_one(*doc, i, path_of(i), png);
    for (pid_t pid : children)
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  }
  if (shared != MAP_FAILED) munmap(shared, sizeof(std::atomic<int>));
  return static_cast<size_t>(n);
}

}  // namespace twp
