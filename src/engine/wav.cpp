/*
 * Walks the chunks of a RIFF/WAVE file to its samples, then hands them out in pieces. open goes
 * from chunk to chunk until it meets the data and returns a reader whose descriptor stands at the
 * first sample. read carries on from there and counts left_ down, so the descriptor's position
 * must not be moved in between. The reader owns the descriptor: an early return in open closes it
 * through the destructor.
 */
#include "engine/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw {

namespace {

// The top byte is widened before its shift, as 128 or more shifted by 24 does not fit an int.
// Bytes 44 AC 00 00 give 44100.
std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Reads exactly `n` bytes unless the file ends first; the count read, or the errno.
std::expected<std::size_t, int> read_full(int fd, void* buf, std::size_t n) {
  // One read call may return less than was asked for, so it is repeated until `n` bytes or the end
  // of the file.
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, static_cast<char*>(buf) + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

constexpr std::uint16_t kPcm = 1, kExtensible = 0xFFFE;

}  // namespace

WavReader::WavReader(WavReader&& other) noexcept
    : fd_(other.fd_), channels_(other.channels_), rate_(other.rate_), left_(other.left_), offset_(other.offset_),
      told_(other.told_) {
  // The destructor of the moved-from reader must not close the descriptor that now belongs here.
  other.fd_ = -1;
}

WavReader::~WavReader() {
  if (fd_ >= 0) close(fd_);
}

Result<WavReader> WavReader::open(const std::string& path) {
  WavReader w;
  w.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (w.fd_ < 0) return std::unexpected(os_error_text(errno));
  struct stat st;
  if (fstat(w.fd_, &st) != 0) return std::unexpected(os_error_text(errno));
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  unsigned char head[12];
  auto got = read_full(w.fd_, head, sizeof head);
  if (!got) return std::unexpected(os_error_text(got.error()));
  if (*got < sizeof head || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return std::unexpected("not a WAV file");

  std::uint64_t pos = sizeof head;
  bool have_fmt = false;
  for (;;) {
    unsigned char ch[8];
    got = read_full(w.fd_, ch, sizeof ch);
    if (!got) return std::unexpected(os_error_text(got.error()));
    if (*got < sizeof ch) return std::unexpected(have_fmt ? "the WAV file has no sound data" : "the WAV file has no format");
    pos += sizeof ch;
    std::uint64_t len = le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      unsigned char f[40] = {};
      if (len < 16) return std::unexpected("the WAV file's format is damaged");
      // A longer format chunk is read only this far; the seek at the end of the loop goes to an
      // absolute position, so the rest is passed over.
      std::size_t want = len < sizeof f ? static_cast<std::size_t>(len) : sizeof f;
      got = read_full(w.fd_, f, want);
      if (!got) return std::unexpected(os_error_text(got.error()));
      if (*got < want) return std::unexpected("the WAV file's format is damaged");
      std::uint16_t tag = le16(f);
      if (tag == kExtensible && want >= 26) tag = le16(f + 24);  // the sub-format's first two bytes
      w.channels_ = le16(f + 2);
      w.rate_ = le32(f + 4);
      std::uint16_t block = le16(f + 12), bits = le16(f + 14);
      // The block is the bytes of one sample for every channel: 2 for mono, 4 for stereo.
      if (tag != kPcm || bits != 16 || w.channels_ == 0 || block != 2 * w.channels_)
        return std::unexpected("the WAV file does not hold 16-bit samples");
      have_fmt = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!have_fmt) return std::unexpected("the WAV file has no format");
      // Writers that stream leave the size open; the data then runs to the end of the file.
      w.told_ = pos + len <= size;
      // With pos 44 and a size of 1044, a length of 1000 is taken as told; a length of 0xFFFFFFFF
      // runs past the end, so left_ becomes 1000.
      w.left_ = w.told_ ? len : size - pos;
      w.offset_ = pos;
      return w;
    }
    // Chunks of odd length carry one byte of padding.
    pos += len + (len & 1);
    // A length of 5 moves pos by 6. When pos equals the size, the next header read comes up short
    // and ends the loop with the same messages.
    if (pos > size) return std::unexpected(have_fmt ? "the WAV file has no sound data" : "the WAV file has no format");
    if (lseek(w.fd_, static_cast<off_t>(pos), SEEK_SET) < 0) return std::unexpected(os_error_text(errno));
  }
}

Result<std::size_t> WavReader::read(std::span<std::int16_t> out) {
  std::uint64_t want = out.size() * 2;
  // Only whole samples are asked for: 5 bytes left give 4, and the odd last byte is never
  // returned.
  if (want > left_) want = left_ & ~std::uint64_t(1);
  auto got = read_full(fd_, out.data(), static_cast<std::size_t>(want));
  if (!got) return std::unexpected(os_error_text(got.error()));
  std::size_t n = *got / 2;
  // The file ended before its promised length; 0 makes later calls report the end.
  left_ = *got < want ? 0 : left_ - *got;
  for (std::size_t i = 0; i < n; ++i) {
    auto* b = reinterpret_cast<unsigned char*>(&out[i]);
    // Decoded in place, so samples come out right whatever the byte order of the machine.
    out[i] = static_cast<std::int16_t>(le16(b));
  }
  return n;
}

}  // namespace tw
