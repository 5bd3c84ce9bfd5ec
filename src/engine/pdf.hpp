// One PDF of pictures, one A4 page a picture.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/system.hpp"

namespace tw {

enum class PdfFilter : std::uint8_t { FlateDecode, DCTDecode };

// The image data of one picture as it goes into an image stream.
struct PdfImage {
  Bytes data;  // a whole JPEG file (DCTDecode) or a zlib stream of 8-bit RGB samples (FlateDecode)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool gray = false;  // DeviceGray; else DeviceRGB
  PdfFilter filter = PdfFilter::FlateDecode;
};

// A JPEG of 8-bit gray or RGB that needs no turning goes in as it is; anything else is decoded
// upright, laid over white and zlib-compressed. The error is the image library's text.
Result<PdfImage> pdf_image(std::span<const std::uint8_t> bytes);

// The whole document: one A4 page a picture, the picture filling the page one way and centred
// the other; landscape when wider than tall.
Bytes pdf_document(std::span<const PdfImage> images);

// A single-precision number as PDF writes it: whole values as integers, others in the shortest
// decimal form that reads back as the same float.
std::string pdf_number(float v);

// Writes the PDF of `paths` (at least one) beside the first; returns its path.
Result<std::string> pictures_to_pdf(std::span<const std::string> paths);

}  // namespace tw
