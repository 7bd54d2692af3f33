// The FFmpeg side of the media reader: any file FFmpeg reads, its best audio stream decoded and
// brought to 16 kHz mono float, the same samples `ffmpeg -i FILE -ar 16000 -ac 1 -f f32le` gives.
#include "speech/media_plugin.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::atomic<KesmiraMediaLog> g_log{nullptr};

void say(int level, const char* source, const std::string& text) {
    if (const auto log = g_log.load()) log(level, source, text.c_str());
}

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The file cannot be read (further); the text says why.
class Refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

void ffmpeg_log_callback(void* object, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) return;
    char line[1024];
    int print_prefix = 1;
    av_log_format_line2(object, level, format, args, line, sizeof line, &print_prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    say(level <= AV_LOG_ERROR ? 2 : level <= AV_LOG_WARNING ? 1 : 0, "FFmpeg", text);
}

// FFmpeg's demuxers size some buffers from the file's own headers: a WAV of 158 bytes whose
// metadata chunk claims 4 GB had it allocate and clear 2 GB. No buffer for the audio of a
// recording comes near this limit.
constexpr size_t MAX_FFMPEG_ALLOCATION = size_t{256} << 20;

void set_up_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_WARNING);
        av_log_set_callback(ffmpeg_log_callback);
        av_max_alloc(MAX_FFMPEG_ALLOCATION);
    });
}

// The lowest input rate taken for audio: below it a few kilobytes of "audio" stand for hours
// once brought to 16 kHz (a damaged or hostile header).
constexpr int MIN_INPUT_RATE_HZ = 2000;
// The highest: studio formats reach 768 kHz. Above it the resampler's set-up alone takes seconds
// for a header that promises a billion samples per second.
constexpr int MAX_INPUT_RATE_HZ = 768000;

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct SwrFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

}  // namespace

struct KesmiraMediaReader {
    std::string name;
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecFreer> decoder;
    std::unique_ptr<SwrContext, SwrFreer> resampler;
    std::unique_ptr<AVPacket, PacketFreer> packet{av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameFreer> frame{av_frame_alloc()};
    AVStream* stream = nullptr;
    int stream_index = -1;
    std::vector<float> carry;  // converted, not yet handed out
    size_t carry_start = 0;
    bool at_end = false;
    int decode_errors = 0;
    int decoded_frames = 0;
    int corrupt_packets = 0;
    bool last_packet_corrupt = false;
    bool checked = false;
    std::int64_t handed_out = 0;

    // The resampler's input, which a stream may change between frames (a broadcast switching from
    // stereo to mono, joined files): a frame in another layout gets a new resampler.
    int in_rate = 0;
    AVSampleFormat in_format = AV_SAMPLE_FMT_NONE;
    AVChannelLayout in_layout{};

    explicit KesmiraMediaReader(const char* path);
    ~KesmiraMediaReader() { av_channel_layout_uninit(&in_layout); }

    void open_resampler(const AVChannelLayout& layout, AVSampleFormat sample_format, int rate) {
        if (rate < MIN_INPUT_RATE_HZ) {
            throw Refusal("its audio stream declares " + std::to_string(rate) + " samples per second, too few for sound");
        }
        if (rate > MAX_INPUT_RATE_HZ) {
            throw Refusal("its audio stream declares " + std::to_string(rate) +
                          " samples per second, more than any sound recording has");
        }
        SwrContext* raw_swr = nullptr;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        AVChannelLayout* in = const_cast<AVChannelLayout*>(&layout);  // FFmpeg 5 takes no const here
        if (swr_alloc_set_opts2(&raw_swr, &mono, AV_SAMPLE_FMT_FLT, KESMIRA_MEDIA_RATE_HZ, in, sample_format, rate, 0,
                                nullptr) < 0 ||
            swr_init(raw_swr) < 0) {
            swr_free(&raw_swr);
            throw Refusal("its audio cannot be converted");
        }
        resampler.reset(raw_swr);
        in_rate = rate;
        in_format = sample_format;
        av_channel_layout_uninit(&in_layout);
        if (av_channel_layout_copy(&in_layout, &layout) < 0) throw Refusal("out of memory");
    }
    // False for a frame that cannot be converted (counted as a decoding error and left out, as a
    // damaged packet is): one bad frame does not cost the rest of the recording.
    bool follow_format_of(AVFrame* input) {
        if (input->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && input->ch_layout.nb_channels > 0) {
            const int channels = input->ch_layout.nb_channels;
            av_channel_layout_uninit(&input->ch_layout);
            av_channel_layout_default(&input->ch_layout, channels);
        }
        if (input->sample_rate == in_rate && input->format == in_format &&
            av_channel_layout_compare(&input->ch_layout, &in_layout) == 0) {
            return true;
        }
        if (input->ch_layout.nb_channels <= 0) {
            ++decode_errors;
            return false;
        }
        convert(nullptr);  // what the old resampler still holds
        try {
            open_resampler(input->ch_layout, static_cast<AVSampleFormat>(input->format), input->sample_rate);
        } catch (const Refusal& e) {
            say(0, "MediaDecoder", "a frame of " + name + " left out: " + e.what());
            ++decode_errors;
            return false;
        }
        return true;
    }
    void convert(AVFrame* input) {
        if (input != nullptr && !follow_format_of(input)) return;
        const int in_samples = input != nullptr ? input->nb_samples : 0;
        const int room = swr_get_out_samples(resampler.get(), in_samples);
        if (room <= 0) return;
        const size_t offset = carry.size();
        carry.resize(offset + static_cast<size_t>(room));
        auto* out = reinterpret_cast<uint8_t*>(carry.data() + offset);
        const int produced = swr_convert(resampler.get(), &out, room,
                                         input != nullptr ? const_cast<const uint8_t**>(input->extended_data) : nullptr,
                                         in_samples);
        carry.resize(offset + static_cast<size_t>(std::max(0, produced)));
        // A float source may hold NaN or infinity, which nothing downstream can work with.
        for (size_t i = offset; i < carry.size(); ++i) {
            if (!std::isfinite(carry[i])) carry[i] = 0.0f;
        }
    }
    void drain() {
        for (;;) {
            const int rc = avcodec_receive_frame(decoder.get(), frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) {
                ++decode_errors;
                return;
            }
            ++decoded_frames;
            convert(frame.get());
            av_frame_unref(frame.get());
        }
    }
    // Decodes one more packet of the stream into `carry`; false at the end of the file.
    bool decode_more() {
        for (;;) {
            const int rc = av_read_frame(format.get(), packet.get());
            if (rc == AVERROR_EOF) {
                avcodec_send_packet(decoder.get(), nullptr);
                drain();
                convert(nullptr);  // flush the resampler's delay
                at_end = true;
                return false;
            }
            if (rc < 0) {
                if (rc == AVERROR(EAGAIN)) continue;
                throw Refusal("it is damaged (" + av_error_text(rc) + ")");
            }
            const bool ours = packet->stream_index == stream_index;
            if (ours) {
                last_packet_corrupt = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
                if (last_packet_corrupt) ++corrupt_packets;
                if (avcodec_send_packet(decoder.get(), packet.get()) < 0) ++decode_errors;
                drain();
            }
            av_packet_unref(packet.get());
            if (ours) return true;
        }
    }

    size_t read(float* out, size_t max_samples) {
        while (carry.size() - carry_start < max_samples && !at_end) decode_more();
        const size_t count = std::min(max_samples, carry.size() - carry_start);
        std::copy_n(carry.begin() + static_cast<std::ptrdiff_t>(carry_start), count, out);
        carry_start += count;
        if (carry_start == carry.size()) {
            carry.clear();
            carry_start = 0;
        } else if (carry_start > (1u << 16)) {
            carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(carry_start));
            carry_start = 0;
        }
        handed_out += static_cast<std::int64_t>(count);
        return count;
    }

    double declared_seconds() const {
        if (stream->duration > 0 && stream->time_base.den > 0) {
            return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
        }
        if (format->duration > 0) return static_cast<double>(format->duration) / AV_TIME_BASE;
        return 0.0;
    }

    void check_end() {
        // Frames that resample to nothing (a header claiming a billion samples per second) are no sound.
        if (decoded_frames == 0 || handed_out == 0) throw Refusal("it holds no decodable audio");
        if (checked) return;
        checked = true;
        // Demuxers also flag the short last packet of a file whose length was unknown (a WAV written
        // to a pipe) or whose header promised more: the audio that is there is decoded, as ffmpeg does.
        if (corrupt_packets > 0) {
            say(1, "MediaDecoder",
                printed("%d damaged or cut-short audio packets in %s were decoded as far as possible%s", corrupt_packets,
                        name.c_str(), last_packet_corrupt ? " (the last one ends the file early)" : ""));
        }
        // A header's duration is an estimate (a VBR MP3 without a Xing frame, a WAV written to a pipe
        // with an "unknown" size): what decodes without error is the recording. A large shortfall is
        // worth a line in the log, not a refusal.
        const double declared_s = declared_seconds();
        const double decoded_s = static_cast<double>(handed_out) / KESMIRA_MEDIA_RATE_HZ;
        if (declared_s > 1.0 && decoded_s < declared_s * 0.9 - 0.5) {
            say(1, "MediaDecoder",
                printed("%s decoded to %.1f s although its header estimates %.1f s", name.c_str(), decoded_s, declared_s));
        }
        if (decode_errors > decoded_frames) throw Refusal("its audio is damaged");
    }
};

KesmiraMediaReader::KesmiraMediaReader(const char* path) : name(path) {
    AVFormatContext* raw_format = nullptr;
    if (int rc = avformat_open_input(&raw_format, path, nullptr, nullptr); rc < 0) {
        throw Refusal("not a media file FFmpeg can read (" + av_error_text(rc) + ")");
    }
    format.reset(raw_format);
    if (int rc = avformat_find_stream_info(format.get(), nullptr); rc < 0) {
        throw Refusal("cannot read its streams (" + av_error_text(rc) + ")");
    }
    const AVCodec* codec = nullptr;
    stream_index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream_index < 0 || codec == nullptr) throw Refusal("it has no audio stream");
    stream = format->streams[stream_index];
    // Only the audio stream is read: the demuxer may skip the others' packets.
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) != stream_index) format->streams[i]->discard = AVDISCARD_ALL;
    }

    decoder.reset(avcodec_alloc_context3(codec));
    if (!decoder || !packet || !frame) throw Refusal("out of memory");
    if (avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0 ||
        avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        throw Refusal("its audio codec cannot be opened");
    }
    if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&decoder->ch_layout, decoder->ch_layout.nb_channels);
    }
    if (decoder->sample_rate <= 0 || decoder->ch_layout.nb_channels <= 0) throw Refusal("its audio stream is invalid");
    open_resampler(decoder->ch_layout, decoder->sample_fmt, decoder->sample_rate);
}

namespace {

void put_error(char* error, size_t error_size, const char* text) {
    if (error == nullptr || error_size == 0) return;
    std::snprintf(error, error_size, "%s", text);
}

// Runs `work`, turning what it throws into the caller's error text; false when it threw.
template <typename Work>
bool guarded(char* error, size_t error_size, Work&& work) {
    try {
        work();
        return true;
    } catch (const std::bad_alloc&) {
        put_error(error, error_size, "out of memory");
    } catch (const std::exception& e) {
        put_error(error, error_size, e.what());
    }
    return false;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int kesmira_media_abi(void) { return KESMIRA_MEDIA_ABI; }

__attribute__((visibility("default"))) void kesmira_media_set_log(KesmiraMediaLog log) { g_log.store(log); }

__attribute__((visibility("default"))) KesmiraMediaReader* kesmira_media_open(const char* path, char* error,
                                                                                size_t error_size) {
    set_up_ffmpeg();
    KesmiraMediaReader* reader = nullptr;
    guarded(error, error_size, [&] { reader = new KesmiraMediaReader(path); });
    return reader;
}

__attribute__((visibility("default"))) void kesmira_media_close(KesmiraMediaReader* reader) { delete reader; }

__attribute__((visibility("default"))) long long kesmira_media_read(KesmiraMediaReader* reader, float* out,
                                                                      size_t max_samples, char* error,
                                                                      size_t error_size) {
    size_t count = 0;
    if (!guarded(error, error_size, [&] { count = reader->read(out, max_samples); })) return -1;
    return static_cast<long long>(count);
}

__attribute__((visibility("default"))) double kesmira_media_declared_seconds(const KesmiraMediaReader* reader) {
    return reader->declared_seconds();
}

__attribute__((visibility("default"))) int kesmira_media_check_end(KesmiraMediaReader* reader, char* error,
                                                                     size_t error_size) {
    return guarded(error, error_size, [&] { reader->check_end(); }) ? 0 : -1;
}
}
