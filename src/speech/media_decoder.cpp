#include "speech/media_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/logging.h"
#include "speech/whisper_engine.h"

namespace kesmira::speech {
namespace {

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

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

void ffmpeg_log_callback(void* object, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) return;
    char line[1024];
    int print_prefix = 1;
    av_log_format_line2(object, level, format, args, line, sizeof line, &print_prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    const auto mapped = level <= AV_LOG_ERROR ? spdlog::level::err
                        : level <= AV_LOG_WARNING ? spdlog::level::warn
                                                  : spdlog::level::debug;
    log_foreign(mapped, "FFmpeg", text);
}

}  // namespace

void route_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_WARNING);
        av_log_set_callback(ffmpeg_log_callback);
    });
}

namespace {

// FFmpeg's demuxers size some buffers from the file's own headers: a WAV of 158 bytes whose
// metadata chunk claims 4 GB had it allocate and clear 2 GB. No buffer for the audio of a
// recording comes near this limit.
constexpr size_t MAX_FFMPEG_ALLOCATION = size_t{256} << 20;

void limit_ffmpeg_allocations() {
    static std::once_flag once;
    std::call_once(once, [] { av_max_alloc(MAX_FFMPEG_ALLOCATION); });
}

}  // namespace

void check_media_file(const std::filesystem::path& file) {
    auto fail = [&](const std::string& why) { return MediaError("Cannot read '" + file.string() + "': " + why); };
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) throw fail("the file does not exist");
    if (std::filesystem::is_directory(file, ec)) throw fail("it is a folder, not a media file");
    if (!std::filesystem::is_regular_file(file, ec)) throw fail("it is not a regular file");
}

// The lowest input rate taken for audio: below it a few kilobytes of "audio" stand for hours
// once brought to 16 kHz (a damaged or hostile header).
constexpr int MIN_INPUT_RATE_HZ = 2000;
// The highest: studio formats reach 768 kHz. Above it the resampler's set-up alone takes seconds
// for a header that promises a billion samples per second.
constexpr int MAX_INPUT_RATE_HZ = 768000;

struct MediaAudioReader::Impl {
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

    MediaError fail(const std::string& why) const { return MediaError("Cannot read '" + name + "': " + why); }

    // The resampler's input, which a stream may change between frames (a broadcast switching from
    // stereo to mono, joined files): a frame in another layout gets a new resampler.
    int in_rate = 0;
    AVSampleFormat in_format = AV_SAMPLE_FMT_NONE;
    AVChannelLayout in_layout{};

    ~Impl() { av_channel_layout_uninit(&in_layout); }

    void open_resampler(const AVChannelLayout& layout, AVSampleFormat sample_format, int rate) {
        if (rate < MIN_INPUT_RATE_HZ) {
            throw fail("its audio stream declares " + std::to_string(rate) + " samples per second, too few for sound");
        }
        if (rate > MAX_INPUT_RATE_HZ) {
            throw fail("its audio stream declares " + std::to_string(rate) +
                       " samples per second, more than any sound recording has");
        }
        SwrContext* raw_swr = nullptr;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        AVChannelLayout* in = const_cast<AVChannelLayout*>(&layout);  // FFmpeg 5 takes no const here
        if (swr_alloc_set_opts2(&raw_swr, &mono, AV_SAMPLE_FMT_FLT, WHISPER_SAMPLE_RATE_HZ, in, sample_format, rate, 0,
                                nullptr) < 0 ||
            swr_init(raw_swr) < 0) {
            swr_free(&raw_swr);
            throw fail("its audio cannot be converted");
        }
        resampler.reset(raw_swr);
        in_rate = rate;
        in_format = sample_format;
        av_channel_layout_uninit(&in_layout);
        if (av_channel_layout_copy(&in_layout, &layout) < 0) throw fail("out of memory");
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
        } catch (const MediaError& e) {
            KLOG_DEBUG("MediaDecoder: a frame of {} left out: {}", name, e.what());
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
                throw fail("it is damaged (" + av_error_text(rc) + ")");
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
};

MediaAudioReader::MediaAudioReader(const std::filesystem::path& file) : impl_(std::make_unique<Impl>()) {
    route_ffmpeg_log();
    limit_ffmpeg_allocations();
    auto& d = *impl_;
    d.name = file.string();
    check_media_file(file);

    AVFormatContext* raw_format = nullptr;
    if (int rc = avformat_open_input(&raw_format, d.name.c_str(), nullptr, nullptr); rc < 0) {
        throw d.fail("not a media file FFmpeg can read (" + av_error_text(rc) + ")");
    }
    d.format.reset(raw_format);
    if (int rc = avformat_find_stream_info(d.format.get(), nullptr); rc < 0) {
        throw d.fail("cannot read its streams (" + av_error_text(rc) + ")");
    }
    const AVCodec* codec = nullptr;
    d.stream_index = av_find_best_stream(d.format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (d.stream_index < 0 || codec == nullptr) throw d.fail("it has no audio stream");
    d.stream = d.format->streams[d.stream_index];
    // Only the audio stream is read: the demuxer may skip the others' packets.
    for (unsigned i = 0; i < d.format->nb_streams; ++i) {
        if (static_cast<int>(i) != d.stream_index) d.format->streams[i]->discard = AVDISCARD_ALL;
    }

    d.decoder.reset(avcodec_alloc_context3(codec));
    if (!d.decoder) throw d.fail("out of memory");
    if (avcodec_parameters_to_context(d.decoder.get(), d.stream->codecpar) < 0 ||
        avcodec_open2(d.decoder.get(), codec, nullptr) < 0) {
        throw d.fail("its audio codec cannot be opened");
    }
    if (d.decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&d.decoder->ch_layout, d.decoder->ch_layout.nb_channels);
    }
    if (d.decoder->sample_rate <= 0 || d.decoder->ch_layout.nb_channels <= 0)
        throw d.fail("its audio stream is invalid");
    d.open_resampler(d.decoder->ch_layout, d.decoder->sample_fmt, d.decoder->sample_rate);
}

MediaAudioReader::~MediaAudioReader() = default;

size_t MediaAudioReader::read(std::vector<float>& out, size_t max_samples, const std::atomic<bool>* cancel) {
    auto& d = *impl_;
    while (d.carry.size() - d.carry_start < max_samples && !d.at_end) {
        if (cancel != nullptr && cancel->load()) throw TranscriptionCancelled();
        d.decode_more();
    }
    const size_t count = std::min(max_samples, d.carry.size() - d.carry_start);
    out.insert(out.end(), d.carry.begin() + static_cast<std::ptrdiff_t>(d.carry_start),
               d.carry.begin() + static_cast<std::ptrdiff_t>(d.carry_start + count));
    d.carry_start += count;
    if (d.carry_start == d.carry.size()) {
        d.carry.clear();
        d.carry_start = 0;
    } else if (d.carry_start > (1u << 16)) {
        d.carry.erase(d.carry.begin(), d.carry.begin() + static_cast<std::ptrdiff_t>(d.carry_start));
        d.carry_start = 0;
    }
    d.handed_out += static_cast<std::int64_t>(count);
    if (count == 0 && d.at_end) check_end();
    return count;
}

double MediaAudioReader::declared_seconds() const {
    const auto& d = *impl_;
    if (d.stream->duration > 0 && d.stream->time_base.den > 0) {
        return static_cast<double>(d.stream->duration) * av_q2d(d.stream->time_base);
    }
    if (d.format->duration > 0) return static_cast<double>(d.format->duration) / AV_TIME_BASE;
    return 0.0;
}

void MediaAudioReader::check_end() {
    auto& d = *impl_;
    // Frames that resample to nothing (a header claiming a billion samples per second) are no sound.
    if (d.decoded_frames == 0 || d.handed_out == 0) throw d.fail("it holds no decodable audio");
    if (d.checked) return;
    d.checked = true;
    // Demuxers also flag the short last packet of a file whose length was unknown (a WAV written to
    // a pipe) or whose header promised more: the audio that is there is decoded, as ffmpeg does.
    if (d.corrupt_packets > 0) {
        KLOG_WARNING("MediaDecoder: {} damaged or cut-short audio packets in {} were decoded as far as possible{}",
                     d.corrupt_packets, d.name, d.last_packet_corrupt ? " (the last one ends the file early)" : "");
    }
    // A header's duration is an estimate (a VBR MP3 without a Xing frame, a WAV written to a pipe
    // with an "unknown" size): what decodes without error is the recording. A large shortfall is
    // worth a line in the log, not a refusal.
    const double declared_s = declared_seconds();
    const double decoded_s = static_cast<double>(d.handed_out) / WHISPER_SAMPLE_RATE_HZ;
    if (declared_s > 1.0 && decoded_s < declared_s * 0.9 - 0.5) {
        KLOG_WARNING("MediaDecoder: {} decoded to {:.1f} s although its header estimates {:.1f} s", d.name, decoded_s,
                     declared_s);
    }
    if (d.decode_errors > d.decoded_frames) throw d.fail("its audio is damaged");
}

std::vector<float> decode_audio_16k_mono(const std::filesystem::path& file, const std::atomic<bool>* cancel) {
    MediaAudioReader reader(file);
    std::vector<float> samples;
    constexpr size_t STEP = 16000 * 60;
    while (reader.read(samples, STEP, cancel) > 0) {
    }
    return samples;
}

double probe_audio_seconds(const std::filesystem::path& file, double enough_s) {
    MediaAudioReader reader(file);
    std::vector<float> samples;
    const auto wanted = static_cast<size_t>(std::max(0.0, enough_s) * WHISPER_SAMPLE_RATE_HZ);
    while (samples.size() < wanted && reader.read(samples, wanted - samples.size()) > 0) {
    }
    if (samples.empty()) reader.check_end();
    return static_cast<double>(samples.size()) / WHISPER_SAMPLE_RATE_HZ;
}

}  // namespace kesmira::speech
