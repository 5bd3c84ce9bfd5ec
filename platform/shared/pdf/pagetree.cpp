/*
 * Measures a PDF's page tree with its own list of nodes still to visit instead of recursion, so a
 * deeply nested tree cannot exhaust the call stack.
 */
#include "pdf/pagetree.hpp"

#include <qpdf/QPDF.hh>

#include <set>
#include <utility>
#include <vector>

namespace tw::standin {

bool page_tree_is_shallow(QPDF& pdf) {
  std::set<QPDFObjGen> seen;
  std::vector<std::pair<QPDFObjectHandle, int>> todo{{pdf.getRoot().getKey("/Pages"), 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    // The root is depth 1, so a node at 1001 ends the walk.
    if (depth > MAX_PAGE_TREE_DEPTH) return false;
    // Only indirect objects have a number of their own to remember; skipping repeats ends cycles.
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
    if (!node.isDictionary()) continue;
    auto kids = node.getKey("/Kids");
    if (!kids.isArray()) continue;
    for (int i = 0, n = kids.getArrayNItems(); i < n; ++i) todo.emplace_back(kids.getArrayItem(i), depth + 1);
  }
  return true;
}

bool page_tree_is_shallow(const std::string& path) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    return page_tree_is_shallow(pdf);
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace tw::standin
