#include "speech/media_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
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

void check_media_file(const std::filesystem::path& file) {
    auto fail = [&](const std::string& why) { return MediaError("Cannot read '" + file.string() + "': " + why); };
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) throw fail("the file does not exist");
    if (std::filesystem::is_directory(file, ec)) throw fail("it is a folder, not a media file");
    if (!std::filesystem::is_regular_file(file, ec)) throw fail("it is not a regular file");
}

std::vector<float> decode_audio_16k_mono(const std::filesystem::path& file, const std::atomic<bool>* cancel) {
    route_ffmpeg_log();
    const std::string name = file.string();
    auto fail = [&](const std::string& why) -> MediaError { return MediaError("Cannot read '" + name + "': " + why); };

    check_media_file(file);

    AVFormatContext* raw_format = nullptr;
    if (int rc = avformat_open_input(&raw_format, name.c_str(), nullptr, nullptr); rc < 0) {
        throw fail("not a media file FFmpeg can read (" + av_error_text(rc) + ")");
    }
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw_format);
    if (int rc = avformat_find_stream_info(format.get(), nullptr); rc < 0) {
        throw fail("cannot read its streams (" + av_error_text(rc) + ")");
    }
    const AVCodec* codec = nullptr;
    const int stream_index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream_index < 0 || codec == nullptr) throw fail("it has no audio stream");
    AVStream* stream = format->streams[stream_index];

    std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
    if (!decoder) throw fail("out of memory");
    if (avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0 ||
        avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        throw fail("its audio codec cannot be opened");
    }
    if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&decoder->ch_layout, decoder->ch_layout.nb_channels);
    }
    if (decoder->sample_rate <= 0 || decoder->ch_layout.nb_channels <= 0) throw fail("its audio stream is invalid");

    SwrContext* raw_swr = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&raw_swr, &mono, AV_SAMPLE_FMT_FLT, WHISPER_SAMPLE_RATE_HZ, &decoder->ch_layout,
                            decoder->sample_fmt, decoder->sample_rate, 0, nullptr) < 0 ||
        swr_init(raw_swr) < 0) {
        swr_free(&raw_swr);
        throw fail("its audio cannot be converted");
    }
    std::unique_ptr<SwrContext, SwrFreer> resampler(raw_swr);

    std::vector<float> samples;
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    int decode_errors = 0;
    int decoded_frames = 0;
    int corrupt_packets = 0;
    bool last_packet_corrupt = false;

    auto convert = [&](const AVFrame* input) {
        const int in_samples = input != nullptr ? input->nb_samples : 0;
        const int room = swr_get_out_samples(resampler.get(), in_samples);
        if (room <= 0) return;
        const size_t offset = samples.size();
        samples.resize(offset + static_cast<size_t>(room));
        auto* out = reinterpret_cast<uint8_t*>(samples.data() + offset);
        const int produced = swr_convert(resampler.get(), &out, room,
                                         input != nullptr ? const_cast<const uint8_t**>(input->extended_data) : nullptr,
                                         in_samples);
        samples.resize(offset + static_cast<size_t>(std::max(0, produced)));
    };
    auto drain = [&] {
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
    };

    for (;;) {
        if (cancel != nullptr && cancel->load()) throw TranscriptionCancelled();
        const int rc = av_read_frame(format.get(), packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            if (rc == AVERROR(EAGAIN)) continue;
            throw fail("it is damaged (" + av_error_text(rc) + ")");
        }
        if (packet->stream_index == stream_index) {
            last_packet_corrupt = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
            if (last_packet_corrupt) ++corrupt_packets;
            if (avcodec_send_packet(decoder.get(), packet.get()) < 0) ++decode_errors;
            drain();
        }
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(decoder.get(), nullptr);
    drain();
    convert(nullptr);  // flush the resampler's delay

    if (decoded_frames == 0) throw fail("it holds no decodable audio");
    // Demuxers also flag the short last packet of a file whose length was unknown (a WAV written to
    // a pipe) or whose header promised more: the audio that is there is decoded, as ffmpeg does.
    if (corrupt_packets > 0) {
        KLOG_WARNING("MediaDecoder: {} damaged or cut-short audio packets in {} were decoded as far as possible{}",
                     corrupt_packets, name, last_packet_corrupt ? " (the last one ends the file early)" : "");
    }
    // A header's duration is an estimate (a VBR MP3 without a Xing frame, a WAV written to a pipe
    // with an "unknown" size): what decodes without error is the recording. A large shortfall is
    // worth a line in the log, not a refusal.
    double declared_s = 0.0;
    if (stream->duration > 0 && stream->time_base.den > 0) {
        declared_s = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    } else if (format->duration > 0) {
        declared_s = static_cast<double>(format->duration) / AV_TIME_BASE;
    }
    const double decoded_s = static_cast<double>(samples.size()) / WHISPER_SAMPLE_RATE_HZ;
    if (declared_s > 1.0 && decoded_s < declared_s * 0.9 - 0.5) {
        KLOG_WARNING("MediaDecoder: {} decoded to {:.1f} s although its header estimates {:.1f} s", name, decoded_s,
                     declared_s);
    }
    if (decode_errors > decoded_frames) throw fail("its audio is damaged");
    return samples;
}

}  // namespace kesmira::speech
