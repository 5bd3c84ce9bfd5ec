// Reading a finished PDF back, loaded by tw-convert only when it publishes one: the qpdf library
// stays out of every other run's start-up.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <set>
#include <vector>

namespace {

// The pages a page tree reaches, walked one node at a time (a deep tree cannot overflow the
// stack); -1 when a node is neither a page nor a node of pages, or is reached twice.
long reachable_pages(QPDF& pdf) {
  std::set<QPDFObjGen> seen;
  std::vector<QPDFObjectHandle> todo{pdf.getRoot().getKey("/Pages")};
  long pages = 0;
  while (!todo.empty()) {
    QPDFObjectHandle node = todo.back();
    todo.pop_back();
    if (!node.isDictionary() || (node.isIndirect() && !seen.insert(node.getObjGen()).second)) return -1;
    auto kids = node.getKey("/Kids");
    if (node.getKey("/Type").isNameAndEquals("/Page") || !kids.isArray()) {
      if (kids.isArray()) return -1;
      ++pages;
      continue;
    }
    for (int i = kids.getArrayNItems() - 1; i >= 0; --i) todo.push_back(kids.getArrayItem(i));
  }
  return pages;
}

}  // namespace

extern "C" {

// The number of pages of a whole PDF: its cross-reference as written (nothing repaired), every
// object it lists where it says and as long as it says, and every page reachable. -1 for anything
// less.
__attribute__((visibility("default"))) long tw_pdf_pages(const char* path) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.setAttemptRecovery(false);
    pdf.processFile(path);
    // Reading each object checks it where the cross-reference says, a stream's end where its
    // length says; what does not fit is a warning.
    for (auto& object : pdf.getAllObjects()) object.getTypeCode();
    long pages = reachable_pages(pdf);
    return pdf.anyWarnings() ? -1 : pages;
  } catch (...) {
    return -1;
  }
}
}
