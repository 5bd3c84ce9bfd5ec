// The JavaScript for Automation scripts tw-convert hands to osascript. The texts are exact: the
// osascript stand-in knows each one by its bytes, so any change here must be a change there too.
#pragma once

#include <string_view>

namespace tw {

// Arguments: part 1 ... part k, output. Appends every page of every part, in order.
inline constexpr std::string_view JOIN_PDF_JS = R"JXA(ObjC.import('Quartz');
function run(argv) {
  var out = argv.pop();
  var doc = $.PDFDocument.alloc.init;
  argv.forEach(function (path) {
    var part = $.PDFDocument.alloc.initWithURL($.NSURL.fileURLWithPath(path));
    if (part.isNil()) throw new Error('not a PDF macOS can open');
    if (part.isLocked) throw new Error('a PDF has a password');
    for (var i = 0; i < part.pageCount; i++) doc.insertPageAtIndex(part.pageAtIndex(i).copy, doc.pageCount);
  });
  if (!doc.writeToFile(out)) throw new Error('could not write the PDF');
}
)JXA";

// Arguments: source, folder, extension ("png" or "jpg"). Writes 1.ext, 2.ext ... at 144 pixels
// per inch and prints the page count.
inline constexpr std::string_view PDF_PAGES_JS = R"JXA(ObjC.import('AppKit');
ObjC.import('Quartz');
function run(argv) {
  var src = argv[0], dir = argv[1], ext = argv[2];
  var doc = $.PDFDocument.alloc.initWithURL($.NSURL.fileURLWithPath(src));
  if (doc.isNil()) throw new Error('not a PDF macOS can open');
  if (doc.isLocked) throw new Error('the PDF has a password');
  var type = ext === 'png' ? 4 : 3;
  var props = $.NSDictionary.dictionaryWithObjectForKey($.NSNumber.numberWithDouble(0.9), $.NSImageCompressionFactor);
  var n = doc.pageCount;
  for (var i = 0; i < n; i++) {
    var page = doc.pageAtIndex(i);
    var box = page.boundsForBox(0);
    var thumb = page.thumbnailOfSizeForBox($.NSMakeSize(box.size.width * 2, box.size.height * 2), 0);
    var rep = $.NSBitmapImageRep.imageRepWithData(thumb.TIFFRepresentation);
    var data = rep.representationUsingTypeProperties(type, props);
    data.writeToFileAtomically(dir + '/' + (i + 1) + '.' + ext, true);
  }
  return n;
}
)JXA";

// Arguments: page, output. Prints the web page on A4 landscape, fitted to the width.
inline constexpr std::string_view HTML_TO_PDF_JS = R"JXA(ObjC.import('AppKit');
ObjC.import('WebKit');
function run(argv) {
  var page = argv[0], out = argv[1];
  var w = 842, h = 595;
  var view = $.WebView.alloc.initWithFrameFrameNameGroupName($.NSMakeRect(0, 0, w, h), 'tw', 'tw');
  view.mainFrame.loadRequest($.NSURLRequest.requestWithURL($.NSURL.fileURLWithPath(page)));
  var loop = $.NSRunLoop.currentRunLoop;
  var start = Date.now();
  while (view.isLoading && Date.now() - start < 60000) loop.runUntilDate($.NSDate.dateWithTimeIntervalSinceNow(0.05));
  loop.runUntilDate($.NSDate.dateWithTimeIntervalSinceNow(1));
  var info = $.NSPrintInfo.sharedPrintInfo.copy;
  info.paperSize = $.NSMakeSize(w, h);
  info.leftMargin = 24; info.rightMargin = 24; info.topMargin = 24; info.bottomMargin = 24;
  info.horizontalPagination = 1;
  info.verticalPagination = 0;
  info.jobDisposition = $.NSPrintSaveJob;
  info.dictionary.setObjectForKey($.NSURL.fileURLWithPath(out), $.NSPrintJobSavingURL);
  var op = $.NSPrintOperation.printOperationWithViewPrintInfo(view.mainFrame.frameView.documentView, info);
  op.showsPrintPanel = false;
  op.showsProgressPanel = false;
  if (!op.runOperation) throw new Error('could not make the PDF');
}
)JXA";

// Arguments: source, output, width, height, left, right, top, bottom (points).
inline constexpr std::string_view DOC_TO_PDF_JS = R"JXA(ObjC.import('AppKit');
function run(argv) {
  var src = argv[0], out = argv[1];
  var W = Number(argv[2]), H = Number(argv[3]), L = Number(argv[4]), R = Number(argv[5]), T = Number(argv[6]), B = Number(argv[7]);
  var text = $.NSAttributedString.alloc.initWithURLOptionsDocumentAttributesError($.NSURL.fileURLWithPath(src), $({}), null, null);
  if (text.isNil()) throw new Error('not a document macOS can read');
  var info = $.NSPrintInfo.sharedPrintInfo.copy;
  info.paperSize = $.NSMakeSize(W, H);
  info.leftMargin = L; info.rightMargin = R; info.topMargin = T; info.bottomMargin = B;
  info.horizontalPagination = 1;
  info.verticalPagination = 0;
  info.jobDisposition = $.NSPrintSaveJob;
  info.dictionary.setObjectForKey($.NSURL.fileURLWithPath(out), $.NSPrintJobSavingURL);
  var view = $.NSTextView.alloc.initWithFrame($.NSMakeRect(0, 0, W - L - R, H - T - B));
  view.textStorage.setAttributedString(text);
  view.horizontallyResizable = false;
  view.verticallyResizable = true;
  view.textContainer.containerSize = $.NSMakeSize(W - L - R, 10000000);
  view.layoutManager.ensureLayoutForTextContainer(view.textContainer);
  view.sizeToFit;
  var op = $.NSPrintOperation.printOperationWithViewPrintInfo(view, info);
  op.showsPrintPanel = false;
  op.showsProgressPanel = false;
  if (!op.runOperation) throw new Error('could not make the PDF');
}
)JXA";

// Arguments: source, output. Writes the PDF again with its pictures as JPEG sized for the screen.
inline constexpr std::string_view COMPRESS_PDF_JS = R"JXA(ObjC.import('Quartz');
function run(argv) {
  var doc = $.PDFDocument.alloc.initWithURL($.NSURL.fileURLWithPath(argv[0]));
  if (doc.isNil()) throw new Error('not a PDF macOS can open');
  if (doc.isLocked) throw new Error('the PDF has a password');
  var opts = $.NSMutableDictionary.alloc.init;
  opts.setObjectForKey($.NSNumber.numberWithBool(true), 'SaveImagesAsJPEG');
  opts.setObjectForKey($.NSNumber.numberWithBool(true), 'OptimizeImagesForScreen');
  if (!doc.writeToURLWithOptions($.NSURL.fileURLWithPath(argv[1]), opts)) throw new Error('could not write the PDF');
}
)JXA";

}  // namespace tw
