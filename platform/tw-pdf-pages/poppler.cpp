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

#include <memory>

namespace {

constexpr int OPEN = 0, UNREADABLE = 1, LOCKED = 2;

void quiet(ErrorCategory, Goffset, const char*) {}

}  // namespace

// A document and the renderer that draws its pages, for one thread; a forked process draws with
// its own copy.
struct tw_pdf {
  std::unique_ptr<PDFDoc> doc;
  std::unique_ptr<SplashOutputDev> out;
};

extern "C" {

// The document at `path`, or null with `status` UNREADABLE or LOCKED.
__attribute__((visibility("default"))) tw_pdf* tw_pdf_open(const char* path, int* status) {
  if (!globalParams) {
    globalParams = std::make_unique<GlobalParams>();
    setErrorCallback(quiet);
  }
  auto doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(path));
  if (!doc->isOk()) {
    *status = doc->getErrorCode() == errEncrypted ? LOCKED : UNREADABLE;
    return nullptr;
  }
  *status = OPEN;
  return new tw_pdf{std::move(doc), nullptr};
}

__attribute__((visibility("default"))) int tw_pdf_page_count(tw_pdf* pdf) { return pdf->doc->getNumPages(); }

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
