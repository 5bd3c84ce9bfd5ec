extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

#include "kit/kit.hpp"
#include "kit/media.hpp"

namespace kit {
namespace {

// The panel app is silent; FFmpeg would otherwise talk on standard error.
const bool quiet = [] {
  av_log_set_level(AV_LOG_QUIET);
  return true;
}();

struct Input {
  AVFormatContext* fmt = nullptr;
  ~Input() {
    if (fmt) avformat_close_input(&fmt);
  }
  bool open(const std::string& path) { return avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) == 0; }
};

// Owns one AVFrame with its time in seconds. It cannot be copied, as two owners would free the
// same frame; swap exchanges the pointers without touching pixels.
struct FrameRef {
  AVFrame* f = av_frame_alloc();
  double time = 0;
  bool valid = false;
  FrameRef() = default;
  FrameRef(const FrameRef&) = delete;
  FrameRef& operator=(const FrameRef&) = delete;
  ~FrameRef() { av_frame_free(&f); }
  void swap(FrameRef& o) {
    std::swap(f, o.f);
    std::swap(time, o.time);
    std::swap(valid, o.valid);
  }
};

// Reads a video forwards, holding two neighbouring decoded frames, prev_ and next_. frameAt moves
// this pair up to the wanted time and converts the better one; there is no seeking, so requests
// should come in rising order of time.
class LibavFrames final : public FrameReader {
 public:
  ~LibavFrames() override {
    avcodec_free_context(&dec_);
    av_packet_free(&pkt_);
    sws_freeContext(sws_);
  }

  // False means the file cannot be read as media. A file without usable video still succeeds with
  // width 0, so that its duration remains available.
  bool setUp(const std::string& path, int boxW, int boxH) {
    (void)quiet;
    if (!in_.open(path)) return false;
    if (avformat_find_stream_info(in_.fmt, nullptr) < 0) return false;
    if (in_.fmt->duration != AV_NOPTS_VALUE && in_.fmt->duration >= 0)
      duration_ = static_cast<double>(in_.fmt->duration) / AV_TIME_BASE;
    stream_ = av_find_best_stream(in_.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream_ < 0) return true;
    AVStream* st = in_.fmt->streams[stream_];
    if (st->duration != AV_NOPTS_VALUE && st->duration >= 0)
      videoEnd_ = static_cast<double>(st->duration) * av_q2d(st->time_base);
    // The container's and the stream's lengths stand in for one another when one is missing; both
    // stay empty when neither is known.
    if (!duration_) duration_ = videoEnd_;
    if (!videoEnd_) videoEnd_ = duration_;
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec || !(dec_ = avcodec_alloc_context3(codec))) return noVideo();
    if (avcodec_parameters_to_context(dec_, st->codecpar) < 0) return noVideo();
    // Zero lets FFmpeg choose the number of threads.
    dec_->thread_count = 0;
    if (avcodec_open2(dec_, codec, nullptr) < 0) return noVideo();
    timeBase_ = av_q2d(st->time_base);
    // Times are counted from the stream's first timestamp, so frameAt's zero is the start of the
    // video even when the file's clock starts elsewhere.
    start_ = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;

    size_t size = 0;
    if (auto* m = reinterpret_cast<const int32_t*>(av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size));
        m && size >= 9 * sizeof(int32_t)) {
      // FFmpeg reports counterclockwise degrees, hence the minus. A value of -90 becomes one
      // clockwise turn; 90 gives -1, which the double modulo brings to 3.
      double a = -av_display_rotation_get(m);
      if (!std::isnan(a)) turns_ = (static_cast<int>(std::lround(a / 90.0)) % 4 + 4) % 4;
    }
    double w = st->codecpar->width, h = st->codecpar->height;
    AVRational sar = st->sample_aspect_ratio.num ? st->sample_aspect_ratio : st->codecpar->sample_aspect_ratio;
    // Non-square pixels are evened out in the width: 1440 stored columns at 4:3 show as 1920. This
    // comes before the swap, since the ratio refers to the stored orientation.
    if (sar.num > 0 && sar.den > 0) w *= av_q2d(sar);
    if (turns_ % 2) std::swap(w, h);
    if (w < 1 || h < 1) return noVideo();
    // The 1.0 keeps small videos from being enlarged. For 1920 by 1080 in a 640 by 640 box the
    // scale is 1/3, giving 640 by 360.
    double scale = std::min({1.0, boxW / w, boxH / h});
    width_ = std::max(1, static_cast<int>(std::lround(w * scale)));
    height_ = std::max(1, static_cast<int>(std::lround(h * scale)));
    pkt_ = av_packet_alloc();
    return true;
  }

  std::optional<double> duration() const override { return duration_; }
  int width() const override { return width_; }
  int height() const override { return height_; }

  std::optional<Frame> frameAt(double t, double tol) override {
    if (!width_) return std::nullopt;
    for (;;) {
      // next_ may be left from an earlier call; if it already reaches t, nothing is decoded, so
      // close requests can share a frame.
      if (next_.valid && next_.time >= t) break;
      if (next_.valid) {
        prev_.swap(next_);
        next_.valid = false;
      }
      // At the end of the stream next_ stays invalid and prev_ holds the last frame.
      if (!decodeInto(next_)) break;
    }
    const FrameRef* best = nullptr;
    if (prev_.valid && std::abs(prev_.time - t) <= tol) best = &prev_;
    // The nearer frame within the tolerance wins, and a tie goes to the earlier one. With frames
    // at 1.00 and 1.04, t = 1.03 and tol = 0.05, the distances are 0.03 and 0.01, so next_ is
    // taken.
    if (next_.valid && std::abs(next_.time - t) <= tol && (!best || next_.time - t < t - best->time)) best = &next_;
    // Otherwise the frame on screen at t: the last one that started before it, shown until the
    // next one starts (the last frame until the video ends). A slideshow keeps all its pictures.
    if (!best && prev_.valid && prev_.time <= t && (next_.valid || !videoEnd_ || t < *videoEnd_)) best = &prev_;
    if (!best) return std::nullopt;
    return convert(*best->f);
  }

 private:
  bool noVideo() {
    width_ = height_ = 0;
    return true;
  }

  // The next decoded frame of the video stream; false at the end or on an error.
  bool decodeInto(FrameRef& into) {
    for (;;) {
      int r = avcodec_receive_frame(dec_, into.f);
      if (r == 0) {
        int64_t ts = into.f->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) ts = into.f->pts;
        // A frame without any timestamp takes the time of the one before it.
        into.time = ts == AV_NOPTS_VALUE ? lastTime_ : static_cast<double>(ts - start_) * timeBase_;
        lastTime_ = into.time;
        into.valid = true;
        return true;
      }
      // EAGAIN means the decoder wants more input. After the flush there is none to give, so this
      // and any other error end the reading.
      if (r != AVERROR(EAGAIN) || flushed_) return false;
      for (;;) {
        int rr = av_read_frame(in_.fmt, pkt_);
        if (rr < 0) {
          // The empty packet starts draining: frames the decoder still holds back come out on the
          // next rounds, before it reports the end.
          avcodec_send_packet(dec_, nullptr);
          flushed_ = true;
          break;
        }
        // Packets of other streams are dropped, and reading goes on until one for the video has
        // been sent.
        bool mine = pkt_->stream_index == stream_;
        if (mine) avcodec_send_packet(dec_, pkt_);
        av_packet_unref(pkt_);
        if (mine) break;
      }
    }
  }

  std::optional<Frame> convert(const AVFrame& f) {
    // Scaled first in the stored orientation, then turned.
    int sw = turns_ % 2 ? height_ : width_, sh = turns_ % 2 ? width_ : height_;
    // The scaler is reused while size and format stay the same and rebuilt when they change within
    // the stream.
    sws_ = sws_getCachedContext(sws_, f.width, f.height, static_cast<AVPixelFormat>(f.format), sw, sh,
                                AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws_) return std::nullopt;
    std::vector<uint8_t> stored(static_cast<size_t>(sw) * sh * 4);
    uint8_t* dst[4] = {stored.data(), nullptr, nullptr, nullptr};
    int stride[4] = {sw * 4, 0, 0, 0};
    if (sws_scale(sws_, f.data, f.linesize, 0, f.height, dst, stride) <= 0) return std::nullopt;
    Frame out{width_, height_, {}};
    if (turns_ == 0) {
      out.rgba = std::move(stored);
      return out;
    }
    out.rgba.resize(stored.size());
    // A pixel moves as one 32-bit unit, so its channel order is unaffected.
    auto* src = reinterpret_cast<const uint32_t*>(stored.data());
    auto* o = reinterpret_cast<uint32_t*>(out.rgba.data());
    for (int y = 0; y < sh; ++y)
      for (int x = 0; x < sw; ++x) {
        int ox, oy;
        if (turns_ == 1) {  // a quarter turn clockwise
          ox = sh - 1 - y;
          oy = x;
        } else if (turns_ == 2) {
          ox = sw - 1 - x;
          oy = sh - 1 - y;
        } else {
          ox = y;
          oy = sw - 1 - x;
        }
        // With one turn, a stored 4 by 3 picture becomes 3 by 4: the top-left pixel (0, 0) goes to
        // (2, 0), the top right, and (3, 0) goes to (2, 3), the bottom right. With three turns (0,
        // 0) goes to (0, 3), the bottom left.
        o[static_cast<size_t>(oy) * width_ + ox] = src[static_cast<size_t>(y) * sw + x];
      }
    return out;
  }

  Input in_;
  int stream_ = -1;
  AVCodecContext* dec_ = nullptr;
  AVPacket* pkt_ = nullptr;
  SwsContext* sws_ = nullptr;
  std::optional<double> duration_, videoEnd_;  // the asset's length; where its pictures end
  double timeBase_ = 0, lastTime_ = 0;
  int64_t start_ = 0;
  int turns_ = 0, width_ = 0, height_ = 0;
  bool flushed_ = false;
  FrameRef prev_, next_;
};

}  // namespace

std::unique_ptr<FrameReader> FrameReader::open(const std::string& path, int boxWidth, int boxHeight) {
  auto r = std::make_unique<LibavFrames>();
  // Null stands for an unreadable file only; a caller tells missing video by a width of 0.
  if (!r->setUp(path, boxWidth, boxHeight)) return nullptr;
  return r;
}

bool hasAudio(const std::string& path) {
  (void)quiet;
  Input in;
  if (!in.open(path)) return false;
  // Some formats reveal their streams only once packets are read, so the slower probing is kept
  // for files whose header lists none.
  if (in.fmt->nb_streams == 0 && avformat_find_stream_info(in.fmt, nullptr) < 0) return false;
  for (unsigned i = 0; i < in.fmt->nb_streams; ++i)
    if (in.fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return true;
  return false;
}

}  // namespace kit
