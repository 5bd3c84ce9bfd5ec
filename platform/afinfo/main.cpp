// afinfo FILE: a short description of the file's sound, with its estimated duration, from ffprobe.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "standin.hpp"

using namespace tw::standin;

// One probe supplies everything; the text is gathered whole and written at the end, so a failure
// on the way leaves standard output empty.
int main(int argc, char** argv) {
  if (argc != 2) fail("usage: afinfo FILE");
  std::string file = argv[1];
  check_input(file);
  std::string reason;
  auto info = probe(file, "stream=codec_name,sample_rate,channels,bit_rate:format=format_name,duration,bit_rate", "a:0",
                    reason);
  if (!info) fail(reason);
  // Only the stream section was asked for a codec name, so its absence means that no audio stream
  // matched.
  auto codec = info->value("codec_name");
  if (!codec) fail("the file has no sound");

  std::string text = fmt::format("File:           {}\nFile type ID:   {}\nNum Tracks:     1\n----\n", file,
                                 info->value("format_name").value_or("unknown"));
  text += fmt::format("Data format:     {} ch, {} Hz, {}\n", info->value("channels").value_or("?"),
                      info->value("sample_rate").value_or("?"), *codec);
  auto duration = info->value("duration");
  double seconds = 0;
  if (duration) {
    // The whole value must parse as a number: "N/A" or trailing characters leave the duration line
    // out.
    auto [end, ec] = std::from_chars(duration->data(), duration->data() + duration->size(), seconds);
    if (ec == std::errc() && end == duration->data() + duration->size() && seconds >= 0)
      text += fmt::format("estimated duration: {:.6f} sec\n", seconds);
  }
  // The stream's rate when the container knows it, else the whole file's.
  std::string rate = "N/A";
  // Stream and file share this key, so the order of the values decides: "N/A" followed by 128000
  // gives 128000.
  for (const auto& [k, v] : info->values)
    if (k == "bit_rate" && v != "N/A") {
      rate = v;
      break;
    }
  if (rate != "N/A") text += fmt::format("bit rate: {} bits per second\n", rate);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Buffered output can fail as late as the flush, which then sets the exit status.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
