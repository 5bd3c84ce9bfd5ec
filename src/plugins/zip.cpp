// Zip archives of office documents, loaded by tw-convert only when it prints one: libzip and the
// libraries it links stay out of every other run's start-up.
#include <zip.h>

#include <cstddef>

namespace {

constexpr int WHOLE = 0, NOT_AN_ARCHIVE = 1, NO_MEMBER = 2, DAMAGED = 3, STOPPED = 4;

// With the stricter checks every entry of the central directory must agree with its local
// header, so a cut or patched archive does not open at all.
zip_t* open_whole(const char* path) {
  int error = 0;
  return zip_open(path, ZIP_RDONLY | ZIP_CHECKCONS, &error);
}

}  // namespace

extern "C" {

// WHOLE when the file is a complete zip archive.
__attribute__((visibility("default"))) int tw_zip_check(const char* path) {
  zip_t* archive = open_whole(path);
  if (!archive) return NOT_AN_ARCHIVE;
  zip_discard(archive);
  return WHOLE;
}

// Hands one member's bytes to `sink` a piece at a time, so that no more than one piece is ever
// held; `sink` returns non-zero to stop. What was handed over before a failure stays valid.
__attribute__((visibility("default"))) int tw_zip_stream(const char* path, const char* member,
                                                         int (*sink)(void*, const char*, size_t), void* context) {
  zip_t* archive = open_whole(path);
  if (!archive) return NOT_AN_ARCHIVE;
  int result = WHOLE;
  if (zip_file_t* file = zip_fopen(archive, member, 0)) {
    static thread_local char piece[1 << 16];
    for (;;) {
      zip_int64_t n = zip_fread(file, piece, sizeof piece);
      if (n < 0) result = DAMAGED;
      if (n <= 0) break;
      if (sink(context, piece, static_cast<size_t>(n)) != 0) {
        result = STOPPED;
        break;
      }
    }
    zip_fclose(file);
  } else {
    result = NO_MEMBER;
  }
  zip_discard(archive);
  return result;
}
}
