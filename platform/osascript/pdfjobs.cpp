// Joining and rewriting PDFs with the qpdf library.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "engine/picture.hpp"
#include "engine/written.hpp"
#include "jobs.hpp"
#include "output.hpp"
#include "pdf/pagetree.hpp"

namespace twp {
namespace {

constexpr const char* NOT_A_PDF = "not a PDF macOS can open";
constexpr const char* CANT_WRITE = "could not write the PDF";

// A disk that took no more is told in its own words; any other failed write in the script's.
std::string write_failure(int err, const char* otherwise) {
  return tw::disk_refused(err) ? tw::os_error_text(err) : std::string(otherwise);
}

// A file mapped into memory: qpdf reads it with many small seeks, which then cost no calls.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) data_ = static_cast<const char*>(p), size_ = static_cast<size_t>(st.st_size);
    }
    close(fd);
  }
  ~MappedFile() {
    if (data_) munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// An open PDF and the mapped bytes it reads from (declared first, so freed last).
struct OpenPdf {
  std::unique_ptr<MappedFile> bytes;
  std::unique_ptr<QPDF> pdf;
};

// Opens a PDF as PDFKit would: nothing for a file it cannot read, `locked` when it needs a password.
Result<OpenPdf> open_pdf(const std::string& path, const char* locked) {
  OpenPdf open{std::make_unique<MappedFile>(path), std::make_unique<QPDF>()};
  if (!open.bytes->data()) return std::unexpected(NOT_A_PDF);
  auto& pdf = open.pdf;
  pdf->setSuppressWarnings(true);
  try {
    pdf->processMemoryFile(path.c_str(), open.bytes->data(), open.bytes->size());
    // qpdf walks the page tree recursively: a tree nested too deep is measured first.
    if (!tw::standin::page_tree_is_shallow(*pdf)) return std::unexpected(NOT_A_PDF);
    // Reading the page tree finds most damage that the cross-reference table hides.
    QPDFPageDocumentHelper(*pdf).getAllPages();
  } catch (const QPDFExc& e) {
    return std::unexpected(e.getErrorCode() == qpdf_e_password ? locked : NOT_A_PDF);
  } catch (const std::exception&) {
    return std::unexpected(NOT_A_PDF);
  }
  return open;
}

// Where qpdf writes a PDF: a file of ours whose every write is checked. qpdf's own file output
// closes its file without looking, so a disk that fills up at the end leaves a cut file it calls
// written. The sink never throws (qpdf also finishes pipelines from destructors): after the first
// failed write it takes the rest unwritten, and the writer asks it afterwards.
class FileSink : public Pipeline {
 public:
  explicit FileSink(int fd) : Pipeline("output file", nullptr), fd_(fd) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(unsigned char const* data, size_t len) override {
    // qpdf hands over many small pieces; they go out in large writes.
    if (buffer_.size() + len > BUFFER) flush();
    if (len > BUFFER) return put(data, len);
    buffer_.insert(buffer_.end(), data, data + len);
  }
  // qpdf finishes its output more than once along the way: each time, what is held goes out.
  void finish() override { flush(); }
  // The errno of the first write or close that failed.
  int close() {
    flush();
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0 && !error_) error_ = errno;
    return error_;
  }

 private:
  static constexpr size_t BUFFER = 1 << 20;
  void flush() {
    put(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  void put(unsigned char const* data, size_t len) {
    if (error_ || len == 0) return;
    if (auto written = tw::write_all(fd_, std::span(data, len)); !written) error_ = written.error();
  }
  int fd_;
  int error_ = 0;
  std::vector<unsigned char> buffer_;
};

// A join copies the parts' streams byte for byte; a rewrite packs objects into object streams
// and recompresses what it can.
Result<void> write_pdf(QPDF& pdf, const std::string& output, bool rewrite) {
  auto pending = PendingFile::beside(output);
  if (!pending) return std::unexpected(CANT_WRITE);
  int fd = open(pending->path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return std::unexpected(write_failure(errno, CANT_WRITE));
  FileSink sink(fd);
  try {
    QPDFWriter w(pdf);
    w.setOutputPipeline(&sink);
    if (rewrite) {
      w.setObjectStreamMode(qpdf_o_generate);
    } else {
      w.setDecodeLevel(qpdf_dl_none);
      w.setStreamDataMode(qpdf_s_preserve);
    }
    w.write();
  } catch (const std::exception&) {
    return std::unexpected(CANT_WRITE);
  }
  if (int err = sink.close()) return std::unexpected(write_failure(err, CANT_WRITE));
  if (auto committed = pending->commit(); !committed) return std::unexpected(write_failure(committed.error(), CANT_WRITE));
  return {};
}

}  // namespace

Result<void> join_pdfs(std::span<const std::string> parts, const std::string& output) {
  QPDF out;
  out.emptyPDF();
  QPDFPageDocumentHelper pages(out);
  std::vector<OpenPdf> open;  // copied pages refer to their sources until written
  for (const auto& path : parts) {
    auto part = open_pdf(path, "a PDF has a password");
    if (!part) return std::unexpected(part.error());
    try {
      part->pdf->pushInheritedAttributesToPage();
      for (auto& page : QPDFPageDocumentHelper(*part->pdf).getAllPages())
        pages.addPage(QPDFPageObjectHelper(out.copyForeignObject(page.getObjectHandle())), false);
    } catch (const std::exception&) {
      return std::unexpected(NOT_A_PDF);
    }
    open.push_back(std::move(*part));
  }
  return write_pdf(out, output, false);
}

namespace {

// Pictures are kept at no more than this many pixels per inch of the page's longer side.
constexpr double SCREEN_PPI = 150;
constexpr int JPEG_QUALITY = 80;

// The number of colour components of a colour space JPEG can hold as it is, or 0.
int jpeg_components(QPDFObjectHandle cs) {
  if (cs.isName()) return cs.getName() == "/DeviceGray" ? 1 : cs.getName() == "/DeviceRGB" ? 3 : 0;
  if (cs.isArray() && cs.getArrayNItems() == 2 && cs.getArrayItem(0).isNameAndEquals("/ICCBased")) {
    auto icc = cs.getArrayItem(1);
    if (icc.isStream()) {
      auto n = icc.getDict().getKey("/N");
      if (n.isInteger() && (n.getIntValue() == 1 || n.getIntValue() == 3)) return static_cast<int>(n.getIntValue());
    }
  }
  return 0;
}

// Averages every source pixel into the smaller picture (each covers a whole number of bytes).
std::string shrink(const std::string& px, int w, int h, int c, int nw, int nh) {
  std::string out(static_cast<size_t>(nw) * nh * c, '\0');
  std::vector<double> acc(static_cast<size_t>(nw) * c);
  std::vector<double> weight(static_cast<size_t>(nw));
  for (int y = 0; y < nh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0);
    std::fill(weight.begin(), weight.end(), 0.0);
    int y0 = static_cast<int>(static_cast<long long>(y) * h / nh), y1 = static_cast<int>(static_cast<long long>(y + 1) * h / nh);
    for (int sy = y0; sy < std::max(y1, y0 + 1); ++sy) {
      const auto* row = reinterpret_cast<const unsigned char*>(px.data()) + static_cast<size_t>(sy) * w * c;
      for (int sx = 0; sx < w; ++sx) {
        int x = static_cast<int>(static_cast<long long>(sx) * nw / w);
        for (int k = 0; k < c; ++k) acc[static_cast<size_t>(x) * c + k] += row[static_cast<size_t>(sx) * c + k];
        weight[x] += 1;
      }
    }
    for (int x = 0; x < nw; ++x)
      for (int k = 0; k < c; ++k)
        out[(static_cast<size_t>(y) * nw + x) * c + k] =
            static_cast<char>(static_cast<unsigned char>(std::lround(acc[static_cast<size_t>(x) * c + k] / weight[x])));
  }
  return out;
}

// One picture stored again as JPEG, smaller in pixels when the page cannot show them all.
// Anything that could change how the page looks is left as it is.
void rewrite_image(QPDFObjectHandle image, double page_side_pt) {
  auto dict = image.getDict();
  if (dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue()) return;
  if (dict.getKey("/Mask").isArray()) return;  // colour-key masks need exact colours
  if (!dict.getKey("/BitsPerComponent").isInteger() || dict.getKey("/BitsPerComponent").getIntValue() != 8) return;
  int c = jpeg_components(dict.getKey("/ColorSpace"));
  if (c == 0 || !dict.getKey("/Width").isInteger() || !dict.getKey("/Height").isInteger()) return;
  long long w = dict.getKey("/Width").getIntValue(), h = dict.getKey("/Height").getIntValue();
  if (w < 1 || h < 1 || w > 65500 || h > 65500) return;
  size_t old_size = image.getRawStreamData()->getSize();
  std::shared_ptr<Buffer> decoded;
  try {
    decoded = image.getStreamData(qpdf_dl_all);
  } catch (const std::exception&) {
    return;
  }
  if (decoded->getSize() != static_cast<size_t>(w * h * c)) return;
  std::string px(reinterpret_cast<const char*>(decoded->getBuffer()), decoded->getSize());
  double limit = page_side_pt / 72.0 * SCREEN_PPI;
  double scale = std::min(1.0, limit / static_cast<double>(std::max(w, h)));
  int nw = std::max(1, static_cast<int>(std::lround(w * scale))), nh = std::max(1, static_cast<int>(std::lround(h * scale)));
  if (nw < w || nh < h) px = shrink(px, static_cast<int>(w), static_cast<int>(h), c, nw, nh);
  else nw = static_cast<int>(w), nh = static_cast<int>(h);
  auto raster = tw::Raster::make(static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh),
                                 c == 1 ? tw::Layout::Gray8 : tw::Layout::Rgb8);
  if (!raster) return;
  std::memcpy(raster->samples.data(), px.data(), raster->samples.size());
  auto jpeg = tw::encode_jpeg(*raster, JPEG_QUALITY);
  if (!jpeg || jpeg->size() >= old_size) return;
  image.replaceStreamData(std::string(jpeg->begin(), jpeg->end()), QPDFObjectHandle::newName("/DCTDecode"),
                          QPDFObjectHandle::newNull());
  dict.replaceKey("/Width", QPDFObjectHandle::newInteger(nw));
  dict.replaceKey("/Height", QPDFObjectHandle::newInteger(nh));
  dict.removeKey("/DecodeParms");
}

}  // namespace

Result<void> compress_pdf(const std::string& source, const std::string& output) {
  auto pdf = open_pdf(source, "the PDF has a password");
  if (!pdf) return std::unexpected(pdf.error());
  try {
    // The largest page each picture appears on bounds how many pixels it can usefully keep.
    std::map<QPDFObjGen, std::pair<QPDFObjectHandle, double>> images;
    for (auto& page : QPDFPageDocumentHelper(*pdf->pdf).getAllPages()) {
      auto box = page.getMediaBox().getArrayAsRectangle();
      double side = std::max(std::abs(box.urx - box.llx), std::abs(box.ury - box.lly));
      page.forEachImage(true, [&](QPDFObjectHandle& obj, QPDFObjectHandle&, std::string const&) {
        auto& seen = images[obj.getObjGen()];
        if (seen.first.isInitialized()) seen.second = std::max(seen.second, side);
        else seen = {obj, side};
      });
    }
    for (auto& [og, entry] : images) rewrite_image(entry.first, entry.second);
  } catch (const std::exception&) {
    return std::unexpected(NOT_A_PDF);
  }
  return write_pdf(*pdf->pdf, output, true);
}

}  // namespace twp
