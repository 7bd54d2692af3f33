// The one wrapper of libpulse: device queries and capture through the asynchronous API, each on a
// private main loop (capture's polled by its reading thread, so a read can give up on a stream
// that stopped instead of blocking for ever).
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <chrono>
#include <stdexcept>

#include "platform/audio_input.h"

namespace kesmira::platform {
namespace {

// Collects what the callbacks of query_audio_devices report. The default names are kept beside the
// result because the later sink and source callbacks match against them.
struct Query {
    AudioDevices devices;
    std::string default_sink;
    std::string default_source;
    int pending = 0;
    bool failed = false;
};

// The strings are copied into the AudioDevice, which matters because libpulse keeps `info` valid
// only while the callback runs.
AudioDevice from_sink(const pa_sink_info* info) {
    return {info->name, info->description ? info->description : info->name, static_cast<int>(info->sample_spec.rate),
            info->sample_spec.channels, false};
}

AudioDevice from_source(const pa_source_info* info) {
    // A source that belongs to no sink carries PA_INVALID_INDEX here; any other value marks it as
    // some sink's monitor.
    return {info->name, info->description ? info->description : info->name, static_cast<int>(info->sample_spec.rate),
            info->sample_spec.channels, info->monitor_of_sink != PA_INVALID_INDEX};
}

class PulseInput : public AudioInput {
public:
    PulseInput(int rate, int channels, int frames) : rate_(rate), channels_(channels), frames_(frames) {}
    // Released in the reverse order of creation, since the stream uses the context and the context
    // uses the loop. The null checks let it clean up after a connect that threw halfway.
    ~PulseInput() override {
        if (stream_ != nullptr) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_ != nullptr) pa_mainloop_free(loop_);
    }

    // Kept out of the constructor because a constructor that throws never gets its destructor run.
    // Here the object already exists, so whatever was created before a throw is still released.
    void connect(const std::string& device, const std::string& stream_name) {
        loop_ = pa_mainloop_new();
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "Kesmira");
        // NOAUTOSPAWN makes a missing server an error instead of having libpulse start one.
        if (context_ == nullptr || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            throw std::runtime_error("cannot open " + device + ": no sound server: " + context_error());
        }
        // One deadline covers both waits below, so context and stream together get 3 s, not 3 s
        // each.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
                throw std::runtime_error("cannot open " + device + ": no sound server: " + context_error());
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("cannot open " + device + ": the sound server did not answer");
            }
            iterate(50);
        }
        // `read` copies the received bytes as int16_t without converting them, so this sample
        // format and the element type of pending_ have to change together.
        pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate_), static_cast<uint8_t>(channels_)};
        stream_ = pa_stream_new(context_, stream_name.c_str(), &spec, nullptr);
        if (stream_ == nullptr) throw std::runtime_error("cannot open " + device + ": " + context_error());
        pa_buffer_attr attr{};
        // The value -1 leaves the maximum buffer length to the server. For recording only this
        // field and fragsize count. fragsize is in bytes: 480 frames of 2 channels give 480 × 2 ×
        // 2 = 1920.
        attr.maxlength = static_cast<uint32_t>(-1);
        // The server hands over one block at a time, so a stop is seen within one block.
        attr.fragsize = static_cast<uint32_t>(frames_ * channels_ * 2);
        if (pa_stream_connect_record(stream_, device.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
            throw std::runtime_error("cannot open " + device + ": " + context_error());
        }
        while (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
                throw std::runtime_error("cannot open " + device + ": " + context_error());
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("cannot open " + device + ": the sound server did not answer");
            }
            iterate(50);
        }
    }

    // Fragments from the server need not match the block size, so they gather in pending_ and the
    // surplus waits for the next call. With 480 stereo frames 960 samples are wanted; two
    // fragments of 700 make 1400, of which 960 are returned and 440 stay. When enough is already
    // held, the call returns without touching the connection.
    void read(std::vector<std::int16_t>& block) override {
        const size_t wanted = static_cast<size_t>(frames_) * static_cast<size_t>(channels_);
        // A block is due every frames/rate seconds; one that has not come well after that means
        // the stream stopped (a server that hangs, a device that went away without telling).
        auto deadline = std::chrono::steady_clock::now() + AUDIO_STALL_TIMEOUT;
        while (pending_.size() < wanted) {
            // The context is tested before the stream because losing the connection ends the
            // stream too, and the message should then name the connection.
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
                throw std::runtime_error("the sound server closed the connection (" + context_error() + ")");
            }
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
                throw std::runtime_error("the sound server ended the stream (" + context_error() + ")");
            }
            bool got = false;
            // On an error this size is (size_t)-1, which also enters the loop; the peek then fails
            // and reports it.
            while (pa_stream_readable_size(stream_) > 0) {
                const void* data = nullptr;
                size_t bytes = 0;
                if (pa_stream_peek(stream_, &data, &bytes) < 0) {
                    throw std::runtime_error("the stream cannot be read (" + context_error() + ")");
                }
                // Zero bytes means the buffer is empty. Nothing was peeked, so pa_stream_drop must
                // not be called.
                if (bytes == 0) break;
                const size_t samples = bytes / sizeof(std::int16_t);
                if (data == nullptr) {
                    pending_.insert(pending_.end(), samples, 0);  // a hole the server reports: silence
                } else {
                    const auto* first = static_cast<const std::int16_t*>(data);
                    pending_.insert(pending_.end(), first, first + samples);
                }
                // Needed for holes as well as data: without it the next peek returns the same
                // fragment again. It comes after the copy because it invalidates `data`.
                pa_stream_drop(stream_);
                got = true;
            }
            if (pending_.size() >= wanted) break;
            // Each arrival restarts the timeout, so it measures the gap since audio last came and
            // not the time for a whole block. Reported holes count as arrivals.
            if (got) deadline = std::chrono::steady_clock::now() + AUDIO_STALL_TIMEOUT;
            if (std::chrono::steady_clock::now() > deadline) {
                // 2000 ms becomes 2.0, to_string writes "2.000000", and the first three characters
                // give "2.0 s".
                throw std::runtime_error("the sound server sent no audio for " +
                                         std::to_string(AUDIO_STALL_TIMEOUT.count() / 1000.0).substr(0, 3) + " s");
            }
            iterate(100);
        }
        block.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(wanted));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(wanted));
    }
    int rate_hz() const override { return rate_; }
    int channels() const override { return channels_; }
    int block_frames() const override { return frames_; }

private:
    // Runs one round of the loop on the calling thread: waits at most `timeout_ms` for an event,
    // then handles it. Server events are handled only in here, so a wait that did not call it
    // would never see a state change. libpulse takes microseconds, hence the factor 1000.
    void iterate(int timeout_ms) {
        if (pa_mainloop_prepare(loop_, timeout_ms * 1000) < 0 || pa_mainloop_poll(loop_) < 0 ||
            pa_mainloop_dispatch(loop_) < 0) {
            throw std::runtime_error("the sound server's connection failed (" + context_error() + ")");
        }
    }
    std::string context_error() const {
        return context_ != nullptr ? pa_strerror(pa_context_errno(context_)) : "out of memory";
    }

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    int rate_, channels_, frames_;
    // Interleaved samples received but not yet returned, oldest first.
    std::vector<std::int16_t> pending_;
};

}  // namespace

AudioDevices query_audio_devices() {
    std::unique_ptr<pa_mainloop, decltype(&pa_mainloop_free)> loop(pa_mainloop_new(), pa_mainloop_free);
    pa_mainloop_api* api = pa_mainloop_get_api(loop.get());
    std::unique_ptr<pa_context, decltype(&pa_context_unref)> context(pa_context_new(api, "Kesmira"), pa_context_unref);
    if (!context || pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        throw std::runtime_error(std::string("no sound server: ") + pa_strerror(pa_context_errno(context.get())));
    }
    // Shared by the connection and all three queries below, which bounds the whole call to about 3
    // s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Tests `done` before each round, so a condition already met costs no wait. A round sleeps 50
    // ms at most, which is how late the deadline can be noticed.
    auto iterate_until = [&](auto done) {
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the sound server did not answer");
            pa_mainloop_prepare(loop.get(), 50000);
            pa_mainloop_poll(loop.get());
            pa_mainloop_dispatch(loop.get());
        }
    };
    iterate_until([&] {
        const auto state = pa_context_get_state(context.get());
        // Throwing from inside the condition ends the wait at once when the server refuses,
        // instead of letting the deadline run out.
        if (!PA_CONTEXT_IS_GOOD(state)) {
            throw std::runtime_error(std::string("no sound server: ") + pa_strerror(pa_context_errno(context.get())));
        }
        return state == PA_CONTEXT_READY;
    });

    Query query;
    // Makes an asynchronous request synchronous. The callbacks run inside iterate_until on this
    // thread, so they can fill `query` without a lock.
    auto wait = [&](pa_operation* op) {
        if (op == nullptr) throw std::runtime_error(pa_strerror(pa_context_errno(context.get())));
        iterate_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        pa_operation_unref(op);
    };
    // Has to finish before the two lists are requested: their callbacks compare each name with the
    // defaults stored here, and without them no speakers or microphone would be found.
    wait(pa_context_get_server_info(
        context.get(),
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* q = static_cast<Query*>(data);
            if (info == nullptr) return;
            q->devices.server = std::string(info->server_name ? info->server_name : "") + " " +
                                (info->server_version ? info->server_version : "");
            // A missing default becomes an empty name, which leaves the matching optional unset.
            q->default_sink = info->default_sink_name ? info->default_sink_name : "";
            q->default_source = info->default_source_name ? info->default_source_name : "";
        },
        &query));
    wait(pa_context_get_sink_info_list(
        context.get(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            // The list callback runs once per sink and then once more with eol set and no info;
            // that last call carries no device.
            if (eol != 0 || info == nullptr) return;
            static_cast<Query*>(data)->devices.sinks.push_back(from_sink(info));
            // `speakers` and `speakers_monitor` are set together or not at all; a default sink
            // without a monitor still appears in `sinks`.
            if (info->monitor_source_name != nullptr && static_cast<Query*>(data)->default_sink == info->name) {
                auto& d = static_cast<Query*>(data)->devices;
                d.speakers = from_sink(info);
                // Built from the sink's own data, as the sources are not listed yet: a sink of
                // 48000 Hz and 2 channels gives a monitor with the same format.
                d.speakers_monitor = AudioDevice{info->monitor_source_name, "Monitor of " + d.speakers->description,
                                                 d.speakers->rate_hz, d.speakers->channels, true};
            }
        },
        &query));
    wait(pa_context_get_source_info_list(
        context.get(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
            if (eol != 0 || info == nullptr) return;
            auto* q = static_cast<Query*>(data);
            q->devices.sources.push_back(from_source(info));
            // If the default input is itself a monitor, it is taken as the microphone with
            // is_monitor true.
            if (q->default_source == info->name) q->devices.microphone = from_source(info);
        },
        &query));
    pa_context_disconnect(context.get());
    return query.devices;
}

std::unique_ptr<AudioInput> AudioInput::open(const std::string& device, int rate_hz, int channels, int block_frames,
                                             const std::string& stream_name) {
    // 32 is libpulse's channel limit and fits the uint8_t cast in `connect`. A block of 0 frames
    // would make `read` return empty blocks without ever waiting.
    if (rate_hz <= 0 || channels <= 0 || channels > 32 || block_frames <= 0) {
        throw std::runtime_error("unusable format for " + device);
    }
    auto input = std::make_unique<PulseInput>(rate_hz, channels, block_frames);
    input->connect(device, stream_name);
    return input;
}

}  // namespace kesmira::platform
