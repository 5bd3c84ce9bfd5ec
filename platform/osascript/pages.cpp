// PDF pages to pictures with poppler, at 144 pixels per inch (twice the size in points).
#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <thread>
#include <unistd.h>

#include "encode.hpp"
#include "jobs.hpp"
#include "output.hpp"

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
  const int w = img.width(), h = img.height(), stride = img.bytes_per_row();
  // format_rgb24 keeps each pixel in 32 bits: red, green, blue, then a byte unused.
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  const auto* src = reinterpret_cast<const unsigned char*>(img.const_data());
  for (int y = 0; y < h; ++y) {
    const unsigned char* s = src + static_cast<size_t>(y) * stride;
    unsigned char* d = rgb.data() + static_cast<size_t>(y) * w * 3;
    for (int x = 0; x < w; ++x, s += 4, d += 3) d[0] = s[0], d[1] = s[1], d[2] = s[2];
  }
  auto data = png ? encode_png(rgb.data(), w, h, 3) : encode_jpeg(rgb.data(), w, h, 3, JPEG_QUALITY);
  if (data) write_page(path, *data);
}

}  // namespace

Result<size_t> render_pages(const std::string& source, const std::string& folder, const std::string& ext) {
  poppler::set_debug_error_function(quiet, nullptr);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(source));
  if (!doc) return std::unexpected("not a PDF macOS can open");
  if (doc->is_locked()) return std::unexpected("the PDF has a password");
  const int n = std::max(0, doc->pages());
  const bool png = ext == "png";
  auto path_of = [&](int i) { return fmt::format("{}/{}.{}", folder, i + 1, ext); };

  // Pages render independently; each worker reads the file on its own, as poppler documents
  // are not shared between threads.
  const int workers = std::min<int>(n, std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<int> next{0};
  auto work = [&](poppler::document* mine) {
    std::unique_ptr<poppler::document> own;
    if (!mine) {
      own.reset(poppler::document::load_from_file(source));
      if (!own) return;
      mine = own.get();
    }
    for (int i; (i = next++) < n;) render_one(*mine, i, path_of(i), png);
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < workers; ++t) threads.emplace_back(work, nullptr);
  work(doc.get());
  for (auto& t : threads) t.join();
  return static_cast<size_t>(n);
}

}  // namespace twp
