/*
 * Packs raw samples into a complete JPEG or PNG file held in memory, through libjpeg and libpng.
 * The public functions settle the row distance, bundle the picture into a Rows and hand it to the
 * codec's own function. Both libraries report a fatal error by a long jump back into that
 * function, which frees the codec's state and returns an error text, so no exception or exit
 * reaches the caller. The samples are only borrowed and must outlive the call.
 */
#include "encode.hpp"

#include <png.h>
#include <stdio.h>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <csetjmp>

namespace twp {
namespace {

struct JpegError {
  // Must stay the first member: libjpeg hands back only a pointer to this part, and jpeg_fail
  // casts it to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg's own error_exit ends the process, and a replacement must not return to the library.
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

// The samples to encode, kept in memory across the codecs' long jumps.
struct Rows {
  const unsigned char* px;
  int width, height, channels;
  size_t row_bytes;
};

tw::Result<tw::Bytes> jpeg_of(const Rows& rows, int quality) {
  const unsigned char* px = rows.px;
  const int width = rows.width, height = rows.height, channels = rows.channels;
  const size_t row_bytes = rows.row_bytes;
  jpeg_compress_struct c{};
  JpegError err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  // Null makes jpeg_mem_dest allocate the buffer itself, which is then ours to free.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    free(mem);
    return std::unexpected("could not encode the JPEG");
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = channels;
  c.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space and reset the quality, so this call sits between the
  // two.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(px + c.next_scanline * row_bytes);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  tw::Bytes out(mem, mem + size);
  free(mem);
  return out;
}

tw::Result<tw::Bytes> png_of(const Rows& rows) {
  const unsigned char* px = rows.px;
  const int width = rows.width, height = rows.height, channels = rows.channels;
  const size_t row_bytes = rows.row_bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::unexpected("could not encode the PNG");
  png_infop info = png_create_info_struct(png);
  tw::Bytes out;
  // libpng's default error handler jumps here.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected("could not encode the PNG");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<tw::Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, px + y * row_bytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Ten RGB pixels with stride 0 give 30 bytes; a stride of 32 skips two padding bytes after each
// row.
size_t row_bytes_of(int width, int channels, size_t stride) {
  return stride ? stride : static_cast<size_t>(width) * channels;
}

}  // namespace

tw::Result<tw::Bytes> encode_jpeg(const unsigned char* px, int width, int height, int channels, int quality,
                                  size_t stride) {
  return jpeg_of({px, width, height, channels, row_bytes_of(width, channels, stride)}, quality);
}

tw::Result<tw::Bytes> encode_png(const unsigned char* px, int width, int height, int channels, size_t stride) {
  return png_of({px, width, height, channels, row_bytes_of(width, channels, stride)});
}

}  // namespace twp
