// How deep a page tree the stand-ins take: one limit for every road a PDF can go.
#pragma once

#include <string>

class QPDF;

namespace tw::standin {

// Levels of the page tree, its pages included. Far more than any real document has, and few
// enough for qpdf's recursive walk of the tree to end without overflowing the stack.
constexpr int MAX_PAGE_TREE_DEPTH = 1000;

// Whether the page tree of `pdf` is at most that deep, measured one level at a time (a node met
// again counts once). May throw what qpdf throws for a damaged object.
bool page_tree_is_shallow(QPDF& pdf);
// The same for the PDF at `path`; a file qpdf cannot read counts as shallow (what reads it
// decides about it).
bool page_tree_is_shallow(const std::string& path);

}  // namespace tw::standin
