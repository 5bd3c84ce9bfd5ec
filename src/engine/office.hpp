// Office documents printed to PDF: the page setup a word processor's file asks for, and the routes
// that print each kind.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/system.hpp"

namespace tw {

// Paper and margins in points: width, height, left, right, top, bottom.
struct PageSetup {
  std::array<double, 6> fields = {595, 842, 72, 72, 72, 72};
};

// The page setup a word/document.xml text gives, starting from the defaults.
PageSetup read_page_setup(std::string_view document_xml);

// read_page_setup over a text that arrives in pieces, holding only the last pgSz and pgMar
// elements seen: a document of any length is read in bounded memory. An element longer than
// MAX_ELEMENT is not read (its fields keep their defaults).
class PageSetupReader {
 public:
  static constexpr std::size_t MAX_ELEMENT = 64 * 1024;
  PageSetupReader();
  void feed(std::string_view piece);
  PageSetup finish();

  // The text of the last "<w:{name} " up to its first ">" (excluded), as it streams past.
  class LastElement {
   public:
    explicit LastElement(std::string_view name);
    void feed(std::string_view piece);
    // None when there was no such element, or the last one never ended or was too long.
    std::optional<std::string> finish();

   private:
    void scan(std::string_view data, bool final);
    std::string pattern_, carry_, text_;
    bool open_ = false, too_long_ = false;
    std::optional<std::string> closed_;
  };

 private:
  LastElement size_, margins_;
};
// The shortest decimal text that reads back as the same number (595, 841.9, 56.7).
std::string shortest_number(double value);

// A document printed to a PDF at `output`; the bare message on failure.
Result<void> document_to_pdf(const std::string& input, std::string_view target, const std::string& output);

}  // namespace tw
