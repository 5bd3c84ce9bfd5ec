// Pages of a PDF drawn by poppler's own renderer, in a module loaded only by the programs that draw
// pages: poppler and the libraries it links stay out of every other start-up. The core renderer,
// not the C++ wrapper, because it draws the media box and hands over its own rows: the wrapper
// draws the crop box and copies every picture it makes.
#include <ErrorCodes.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <splash/SplashBitmap.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace {

constexpr int OPEN = 0, UNREADABLE = 1, LOCKED = 2;

void quiet(ErrorCategory, Goffset, const char*) {}

}  // namespace

// A document read from its file mapped into memory (poppler reads a file in pieces of a few
// hundred bytes, a call each), and the renderer that draws its pages; for one thread, while a
// forked process draws with its own copy.
struct tw_pdf {
  const char* bytes = nullptr;
  size_t size = 0;
  std::unique_ptr<PDFDoc> doc;
  std::unique_ptr<SplashOutputDev> out;
  ~tw_pdf() {
    out.reset();
    doc.reset();
    if (bytes) munmap(const_cast<char*>(bytes), size);
  }
};

extern "C" {

// The document at `path`, or null with `status` UNREADABLE or LOCKED.
__attribute__((visibility("default"))) tw_pdf* tw_pdf_open(const char* path, int* status) {
  if (!globalParams) {
    globalParams = std::make_unique<GlobalParams>();
    setErrorCallback(quiet);
  }
  *status = UNREADABLE;
  auto pdf = std::make_unique<tw_pdf>();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) pdf->bytes = static_cast<const char*>(p), pdf->size = static_cast<size_t>(st.st_size);
  }
  close(fd);
  if (!pdf->bytes) return nullptr;
  pdf->doc = std::make_unique<PDFDoc>(new MemStream(pdf->bytes, 0, static_cast<Goffset>(pdf->size), Object(objNull)));
  if (!pdf->doc->isOk()) {
    if (pdf->doc->getErrorCode() == errEncrypted) *status = LOCKED;
    return nullptr;
  }
  *status = OPEN;
  return pdf.release();
}

__attribute__((visibility("default"))) int tw_pdf_page_count(tw_pdf* pdf) { return pdf->doc->getNumPages(); }

namespace {

double stream_length(const Object& stream) {
  if (!stream.isStream()) return 0;
  Object length = stream.streamGetDict()->lookup("Length");
  return length.isInt() ? std::max(0, length.getInt()) : 0;
}

}  // namespace

// How much drawing page `index` (from 0) takes, roughly: the bytes of its content and of the forms
// it draws, and the pixels of the pictures it draws directly. 0 for a page that is not there.
__attribute__((visibility("default"))) double tw_pdf_page_weight(tw_pdf* pdf, int index) {
  Page* page = index >= 0 && index < pdf->doc->getNumPages() ? pdf->doc->getPage(index + 1) : nullptr;
  if (!page) return 0;
  double weight = 0;
  Object contents = page->getContents();
  if (contents.isArray())
    for (int i = 0; i < contents.arrayGetLength(); ++i) weight += stream_length(contents.arrayGet(i));
  else
    weight += stream_length(contents);
  Dict* resources = page->getResourceDict();
  Object drawn = resources ? resources->lookup("XObject") : Object(objNull);
  for (int i = 0; drawn.isDict() && i < drawn.dictGetLength(); ++i) {
    Object x = drawn.dictGetVal(i);
    if (!x.isStream()) continue;
    Dict* dict = x.streamGetDict();
    Object w = dict->lookup("Width"), h = dict->lookup("Height");
    if (dict->lookup("Subtype").isName("Image") && w.isInt() && h.isInt())
      weight += std::max(0, w.getInt()) * static_cast<double>(std::max(0, h.getInt()));
    else
      weight += stream_length(x);
  }
  return weight;
}

// Draws page `index` (from 0) at `dpi` pixels per inch, its whole media box on white paper, and
// hands the 8-bit RGB rows, one right after another, to `take`; they are valid during that call
// only. Gives what `take` returns, or -1 when the page cannot be drawn.
__attribute__((visibility("default"))) int tw_pdf_draw(tw_pdf* pdf, int index, double dpi,
                                                       int (*take)(void*, const unsigned char*, int, int),
                                                       void* context) {
  if (index < 0 || index >= pdf->doc->getNumPages() || !pdf->doc->getPage(index + 1)) return -1;
  if (!pdf->out) {
    SplashColor white = {0xff, 0xff, 0xff};
    // Rows without padding; anti-aliased shapes and text, no hinting.
    pdf->out = std::make_unique<SplashOutputDev>(splashModeRGB8, 1, false, white, true, splashThinLineDefault);
    pdf->out->setFontAntialias(true);
    pdf->out->setVectorAntialias(true);
    pdf->out->setFreeTypeHinting(false, false);
    pdf->out->startDoc(pdf->doc.get());
  }
  // The renderer keeps its bitmap from page to page while the size stays the same.
  pdf->doc->displayPage(pdf->out.get(), index + 1, dpi, dpi, 0, true, false, false);
  SplashBitmap* bitmap = pdf->out->getBitmap();
  if (!bitmap || !bitmap->getDataPtr() || bitmap->getRowSize() != bitmap->getWidth() * 3) return -1;
  return take(context, bitmap->getDataPtr(), bitmap->getWidth(), bitmap->getHeight());
}

__attribute__((visibility("default"))) void tw_pdf_close(tw_pdf* pdf) { delete pdf; }

}  // extern "C"
