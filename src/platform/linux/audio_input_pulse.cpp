// The one wrapper of libpulse: device queries through the asynchronous API on a private main loop,
// capture through the simple (blocking) API.
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <chrono>
#include <stdexcept>

#include "platform/audio_input.h"

namespace kesmira::platform {
namespace {

// What the three requests below gather. The callbacks receive its address as their user data, so
// it must stay in place until the last request has finished.
struct Query {
    AudioDevices devices;
    std::string default_sink;
    std::string default_source;
    int pending = 0;
    bool failed = false;
};

// A sink need not have a description, so its name stands in. The monitor flag is false because
// this describes the output itself, not the source that records it.
AudioDevice from_sink(const pa_sink_info* info) {
    return {info->name, info->description ? info->description : info->name, static_cast<int>(info->sample_spec.rate),
            info->sample_spec.channels, false};
}

AudioDevice from_source(const pa_source_info* info) {
    // A source that monitors no sink carries PA_INVALID_INDEX, so a plain microphone gives false.
    return {info->name, info->description ? info->description : info->name, static_cast<int>(info->sample_spec.rate),
            info->sample_spec.channels, info->monitor_of_sink != PA_INVALID_INDEX};
}

// Owns the connection and frees it on destruction. The format passed in must be the one the handle
// was opened with, because the size of each read is worked out from it.
class PulseInput : public AudioInput {
public:
    PulseInput(pa_simple* handle, int rate, int channels, int frames)
        : handle_(handle), rate_(rate), channels_(channels), frames_(frames) {}
    ~PulseInput() override { pa_simple_free(handle_); }
    void read(std::vector<std::int16_t>& block) override {
        // Counted in samples, not frames: 480 frames of 2 channels give 960 samples, so 1920 bytes
        // are requested. pa_simple_read blocks until all of them have arrived.
        block.resize(static_cast<size_t>(frames_) * static_cast<size_t>(channels_));
        int error = 0;
        if (pa_simple_read(handle_, block.data(), block.size() * sizeof(std::int16_t), &error) < 0) {
            throw std::runtime_error(pa_strerror(error));
        }
    }
    int rate_hz() const override { return rate_; }
    int channels() const override { return channels_; }
    int block_frames() const override { return frames_; }

private:
    pa_simple* handle_;
    int rate_, channels_, frames_;
};

}  // namespace

// Connects, then sends three requests one after another on a main loop that this thread drives
// itself. The server information must come first: the sink and source callbacks compare each
// device with the default names it supplies.
AudioDevices query_audio_devices() {
    std::unique_ptr<pa_mainloop, decltype(&pa_mainloop_free)> loop(pa_mainloop_new(), pa_mainloop_free);
    pa_mainloop_api* api = pa_mainloop_get_api(loop.get());
    // Declared after the loop and so released before it, as the context works through the loop's
    // API.
    std::unique_ptr<pa_context, decltype(&pa_context_unref)> context(pa_context_new(api, "Kesmira"), pa_context_unref);
    // NOAUTOSPAWN keeps a mere query from starting a sound server. A successful return only means
    // that connecting has begun; the state is awaited below.
    if (!context || pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        throw std::runtime_error(std::string("no sound server: ") + pa_strerror(pa_context_errno(context.get())));
    }
    // One deadline covers the connection and all three requests together, so a slow step leaves
    // less time for the later ones.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto iterate_until = [&](auto done) {
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the sound server did not answer");
            // The timeout is in microseconds: a poll sleeps for 50 ms at most, so the deadline is
            // checked again even when the server stays silent.
            pa_mainloop_prepare(loop.get(), 50000);
            pa_mainloop_poll(loop.get());
            pa_mainloop_dispatch(loop.get());
        }
    };
    iterate_until([&] {
        const auto state = pa_context_get_state(context.get());
        // Failed and terminated states end the query at once instead of using up the deadline; the
        // intermediate connecting states keep the loop going.
        if (!PA_CONTEXT_IS_GOOD(state)) {
            throw std::runtime_error(std::string("no sound server: ") + pa_strerror(pa_context_errno(context.get())));
        }
        return state == PA_CONTEXT_READY;
    });

    Query query;
    // Takes over the operation's reference and runs the loop until it finishes. The callbacks run
    // inside the dispatch on this same thread, so `query` needs no lock.
    auto wait = [&](pa_operation* op) {
        if (op == nullptr) throw std::runtime_error(pa_strerror(pa_context_errno(context.get())));
        iterate_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        pa_operation_unref(op);
    };
    wait(pa_context_get_server_info(
        context.get(),
        [](pa_context*, const pa_server_info* info, void* data) {
            // The C API takes plain function pointers, so the lambdas cannot capture and reach the
            // query through `data`.
            auto* q = static_cast<Query*>(data);
            if (info == nullptr) return;
            q->devices.server = std::string(info->server_name ? info->server_name : "") + " " +
                                (info->server_version ? info->server_version : "");
            q->default_sink = info->default_sink_name ? info->default_sink_name : "";
            q->default_source = info->default_source_name ? info->default_source_name : "";
        },
        &query));
    wait(pa_context_get_sink_info_list(
        context.get(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            // Called once for each sink, then a last time with a nonzero `eol` and no sink to
            // read.
            if (eol != 0 || info == nullptr) return;
            static_cast<Query*>(data)->devices.sinks.push_back(from_sink(info));
            // A default sink without a monitor source is still listed in `sinks`, but leaves both
            // `speakers` and `speakers_monitor` unset.
            if (info->monitor_source_name != nullptr && static_cast<Query*>(data)->default_sink == info->name) {
                auto& d = static_cast<Query*>(data)->devices;
                d.speakers = from_sink(info);
                // Built from the sink's own rate and channel count, without waiting for the source
                // list, where the monitor appears again as an entry of its own.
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
            // The default source may itself be a monitor; `is_monitor` is then true on the
            // microphone entry.
            if (q->default_source == info->name) q->devices.microphone = from_source(info);
        },
        &query));
    pa_context_disconnect(context.get());
    return query.devices;
}

std::unique_ptr<AudioInput> AudioInput::open(const std::string& device, int rate_hz, int channels, int block_frames,
                                             const std::string& stream_name) {
    // Must come before the narrowing casts below: the channel count goes into 8 bits, and
    // PulseAudio accepts at most 32 channels.
    if (rate_hz <= 0 || channels <= 0 || channels > 32 || block_frames <= 0) {
        throw std::runtime_error("unusable format for " + device);
    }
    pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate_hz), static_cast<uint8_t>(channels)};
    pa_buffer_attr attr{};
    // All bits set leaves the maximum buffer length to the server. The fields left at zero matter
    // only for playback.
    attr.maxlength = static_cast<uint32_t>(-1);
    // The server hands over one block at a time, so a stop is seen within one block.
    attr.fragsize = static_cast<uint32_t>(block_frames * channels * 2);
    int error = 0;
    pa_simple* handle = pa_simple_new(nullptr, "Kesmira", PA_STREAM_RECORD, device.c_str(), stream_name.c_str(), &spec,
                                      nullptr, &attr, &error);
    if (handle == nullptr) throw std::runtime_error("cannot open " + device + ": " + pa_strerror(error));
    // From here the PulseInput owns the handle.
    return std::make_unique<PulseInput>(handle, rate_hz, channels, block_frames);
}

}  // namespace kesmira::platform
