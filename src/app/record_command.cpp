// `kesmira record`: a live recording from the command line, and `kesmira devices`.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "app/progress_line.h"
#include "app/status_lines.h"
#include "capture/base_recorder.h"
#include "core/config_manager.h"
#include "core/event_bus.h"
#include "pipeline/live_transcription_manager.h"
#include "pipeline/transcription_service.h"
#include "platform/audio_input.h"
#include "platform/environment.h"
#include "platform/interrupt.h"
#include "speech/whisper_transcriber.h"
#include "store/history_manager.h"

namespace kesmira::cli {
namespace {

// Set on an interrupt and polled by the recording loop, so that Ctrl-C ends the loop and the
// meeting is still finalised.
std::atomic<bool> g_stop{false};

// Rounds to hundredths before splitting, so that a carry reaches the minutes: 59.996 becomes 6000
// and prints 01:00.00, not 00:60.00. 75.5 gives 7550, hence 01:15.50. Minutes don't wrap into
// hours: 3725 s prints 62:05.00.
std::string clock_text(double seconds) {
    const long long cs = static_cast<long long>(seconds * 100.0 + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld.%02lld", cs / 6000, cs / 100 % 60, cs % 100);
    return text;
}

// One event of `record --events`: a JSON object on a line of its own, flushed at once.
class EventLines {
public:
    void print(nlohmann::ordered_json event) {
        // Stamped before the lock is taken, so it tells when the event was handed in, not when a
        // wait for another line was over.
        event["wall_time"] = capture::wall_clock_seconds();
        // An indent of -1 keeps the object on one line, which the line-based format relies on. The
        // replace handler puts a substitute character in place of invalid UTF-8, where the default
        // would throw out of an event handler.
        const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::lock_guard lock(mutex_);
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
    }

private:
    // Bus handlers and the command's own code share one object; the lock covers both write and
    // flush, so lines can't interleave.
    std::mutex mutex_;
};

// Turns provisional and final text into the same shape, told apart only by "event"; "utterance"
// lets a reader match a final text to its provisional ones. The backlog is rounded to hundredths,
// so 1.2345 is written as 1.23.
nlohmann::ordered_json live_text_event(const LiveText& text) {
    nlohmann::ordered_json event;
    event["event"] = text.provisional ? "provisional" : "final";
    event["utterance"] = text.utterance_id;
    event["audio_start"] = text.audio_start_s;
    event["audio_end"] = text.audio_end_s;
    auto segments = nlohmann::ordered_json::array();
    for (const auto& segment : text.segments) {
        segments.push_back({{"start", segment.start}, {"end", segment.end}, {"text", segment.text}});
    }
    event["segments"] = std::move(segments);
    event["text"] = text.text;
    event["backlog"] = std::round(text.backlog_s * 100.0) / 100.0;
    return event;
}

}  // namespace

// Registers both commands. The record callback runs in a fixed order: open the store, recover
// earlier recordings, fetch the model, subscribe to the event bus, start, poll until something
// ends the recording, finalise, then report. Subscribing before the start means that no early
// event is missed.
void add_record_commands(CLI::App& parent, std::vector<Command>& commands) {
    // The defaults double as "not given": an empty model falls back to the configured one, an
    // empty language is passed on as no value, and a duration of 0 means no time limit. The option
    // checks reject a typed 0 for duration, threads and max tokens, so these can't be confused.
    struct Args {
        std::string source = "system";
        std::string project = pipeline::DEFAULT_PROJECT_NAME;
        std::string category;
        std::string model;
        std::string language;
        double duration_s = 0;
        bool visual = false;
        bool events = false;
        int threads = 0;
        int max_tokens = 0;
        bool no_fallback = false;
    };
    // Shared by the parser, which fills the fields, and the callback, which runs after this
    // function has returned.
    auto args = std::make_shared<Args>();
    auto* record = parent.add_subcommand("record", "Record and transcribe live until Ctrl-C (or --duration), then store the meeting");
    record->add_option("--source", args->source, "system (what the computer plays), microphone, or mixed (both)")
        ->check(CLI::IsMember({"system", "microphone", "mixed"}));
    record->add_option("--project", args->project, "Project of the meeting");
    record->add_option("--category", args->category, "Category (default: chosen by the AI)");
    record->add_option("-m,--model", args->model, "Whisper model (default: the configured one)");
    record->add_option("-l,--language", args->language, "Language code (default: detected)");
    record->add_option("--duration", args->duration_s, "Stop after this many seconds")->check(CLI::PositiveNumber);
    record->add_flag("--visual", args->visual, "Keep screen images when the screen changes (X11)");
    record->add_option("-t,--threads", args->threads, "Processor threads (default: up to 4)")->check(CLI::Range(1, 256));
    record->add_flag("--no-temperature-fallback", args->no_fallback,
                     "Decode once at temperature 0 (faster; may repeat itself on unclear audio)");
    record->add_option("--max-tokens", args->max_tokens,
                       "End each decode after this many tokens, as one segment (for benchmarks with "
                       "random-weight models, which never end by themselves)")
        ->check(CLI::Range(1, 224));
    record->add_flag("--events", args->events,
                     "Print JSON lines instead of text lines: a \"started\" event (wall_time: when capture "
                     "began), \"provisional\" and \"final\" events (utterance id, audio_start/audio_end in seconds "
                     "of the recording, segments, text), \"stream_lost\", \"stream_restored\" (gap_s: seconds kept as "
                     "silence) and \"stream_gave_up\" events when the sound server goes away, and a \"stopped\" "
                     "event (meeting_id, or null when nothing was kept; samples accounted for)");
    commands.push_back({record, [args] {
        ConfigManager config;
        const std::string model = args->model.empty() ? config.get_whisper_model() : args->model;
        // Opened before the download and the recording, so that a store that can't be used ends
        // the command before either begins.
        store::HistoryManager* history = nullptr;
        try {
            history = &store::history_mgr();
        } catch (const store::HistoryError& e) {
            throw CommandError(e.what());
        }
        // Declared before the transcriber because the progress callback holds a reference to it;
        // locals are destroyed in reverse order, so the line outlives its user. The same order
        // holds for `config` and `transcriber`, which the service is built on.
        ProgressLine download_line("Downloading model");
        speech::WhisperTranscriber transcriber(
            {.config_mgr = &config,
             .download_progress =
                 [&download_line](std::uint64_t received, std::uint64_t total) {
                     download_line.update(
                         total > 0 ? static_cast<double>(received) / static_cast<double>(total) : -1.0, received);
                 },
             .threads = args->threads,
             .temperature_fallback = !args->no_fallback,
             .max_tokens = args->max_tokens});
        // Without --visual the option is left unset rather than set to false.
        pipeline::TranscriptionService service(config, transcriber, history,
                                               {.visual_capture = args->visual ? std::optional<bool>(true) : std::nullopt});
        for (const auto& kept : service.recover_interrupted_recordings()) {
            std::fprintf(stderr, "%s\n", pipeline::recovered_recording_line(kept).c_str());
        }
        // Said before the recording starts: without a model the recording still runs and keeps its
        // audio, and the end names this as the cause. Only the file is made sure of here (loading
        // it goes on beside the recording, which starts at once).
        std::optional<std::string> no_model;
        try {
            transcriber.fetch_model_file(model);
            download_line.finish();
        } catch (const std::exception& e) {
            // Ends a half-drawn progress line first, so the warning doesn't land on it. The
            // exception goes no further: its text is kept in `no_model` and decides the messages
            // after the recording.
            download_line.finish();
            no_model = e.what();
            std::fprintf(stderr,
                         "kesmira: warning: no Whisper model '%s' can be had: %s\nkesmira: recording anyway; the "
                         "audio is kept so it can be transcribed later (`kesmira transcribe FILE`)\n",
                         model.c_str(), e.what());
        }
        // Declared before the subscriptions, whose handlers refer to it, so it is destroyed after
        // them.
        EventLines event_lines;
        Subscription segments;
        if (args->events) {
            segments = event_bus().on_live_text([&event_lines](const LiveText& text) { event_lines.print(live_text_event(text)); });
        } else {
            // Each line as soon as it is known, also into a pipe.
            segments = event_bus().on_segment([](const Segment& segment) {
                std::printf("[%s] %s\n", clock_text(segment.start).c_str(), segment.text.c_str());
                std::fflush(stdout);
            });
        }
        // Guards what the bus handlers leave for the final report: `mp3_stopped`, `lost_s` and
        // `gave_up`.
        std::mutex mp3_mutex;
        std::optional<std::string> mp3_stopped;
        // The sound stream: a line on stderr at once (and an event), and the recording ends when
        // the server does not come back.
        std::atomic<bool> capture_ended{false};
        double lost_s = 0.0;              // under mp3_mutex
        std::optional<std::string> gave_up;  // under mp3_mutex
        // Every change gets its line on stderr, and with --events a JSON line as well. The initial
        // name serves the Lost case, and the other two replace it. Only GaveUp ends the recording;
        // after Lost the loop below keeps running.
        auto stream = event_bus().on_capture_stream([&](const CaptureStreamChange& change) {
            const char* name = "stream_lost";
            switch (change.kind) {
                case CaptureStreamChange::Kind::Lost:
                    std::fprintf(stderr,
                                 "\nkesmira: warning: the sound stopped coming at %s (%s); reconnecting to the sound "
                                 "server...\n",
                                 clock_text(change.at_s).c_str(), change.reason.c_str());
                    break;
                case CaptureStreamChange::Kind::Restored: {
                    name = "stream_restored";
                    std::fprintf(stderr,
                                 "kesmira: the sound is back; the %.1f s without it are kept as silence, so later "
                                 "times stay true\n",
                                 change.gap_s);
                    std::lock_guard lock(mp3_mutex);
                    // Adds up over several interruptions: gaps of 2.5 s and 4.0 s are reported as
                    // 6.5 s at the end.
                    lost_s += change.gap_s;
                    break;
                }
                case CaptureStreamChange::Kind::GaveUp: {
                    name = "stream_gave_up";
                    std::fprintf(stderr, "kesmira: error: the recording ends: %s\n", change.reason.c_str());
                    std::lock_guard lock(mp3_mutex);
                    // The reason is stored before the flag that ends the polling loop is raised,
                    // so whoever sees the flag finds the reason in place.
                    gave_up = change.reason;
                    capture_ended = true;
                    break;
                }
            }
            std::fflush(stderr);
            if (args->events) {
                nlohmann::ordered_json event{{"event", name}, {"audio_at", std::round(change.at_s * 100.0) / 100.0}};
                // Lost and GaveUp carry a reason, Restored carries the length of the gap instead.
                if (change.kind != CaptureStreamChange::Kind::Restored) event["reason"] = change.reason;
                if (change.kind == CaptureStreamChange::Kind::Restored) event["gap_s"] = std::round(change.gap_s * 100.0) / 100.0;
                event_lines.print(std::move(event));
            }
        });
        // Sorts the status texts three ways: those that already have their own message are
        // dropped, a stopped MP3 is warned about and remembered for the final report, and the rest
        // is printed. The sorting compares text with the pipeline's constants, so a status built
        // without them would be printed twice or miss the report.
        auto statuses = event_bus().on_status([&](const std::string& status) {
            // Told above in English, by their own lines.
            if (status.starts_with(pipeline::STREAM_LOST_STATUS) || status.starts_with(pipeline::STREAM_RESTORED_STATUS) ||
                status.starts_with(pipeline::STREAM_GAVE_UP_STATUS) ||
                status.find(pipeline::NO_MODEL_RECORDING_STATUS) != std::string::npos) {
                return;
            }
            if (status.starts_with(pipeline::MP3_STOPPED_STATUS)) {
                const std::string reason =
                    status.substr(std::min(status.size(), std::strlen(pipeline::MP3_STOPPED_STATUS) + 2));
                std::fprintf(
                    stderr,
                    "\nkesmira: warning: the recording's MP3 stopped being written (%s); what it holds is kept "
                    "and the transcription goes on. Check the free disk space.\n",
                    reason.c_str());
                std::lock_guard lock(mp3_mutex);
                mp3_stopped = reason;
                return;
            }
            print_status(status);
        });
        // Must come before the start, so that an interrupt during the recording leads to the
        // orderly stop below.
        platform::raise_flag_on_interrupt(g_stop);
        const auto id = service.start_live_recording(model, args->source,
                                                     args->language.empty() ? std::nullopt : std::optional(args->language),
                                                     args->project, args->category);
        // Taken once the start call has returned; --duration, the meter and the too-short check
        // all count from here.
        const auto began = std::chrono::steady_clock::now();
        if (args->events) {
            event_lines.print({{"event", "started"},
                               {"meeting_id", id},
                               {"capture_began", service.live_capture_started().value_or(0.0)}});
        }
        const bool terminal = platform::stderr_is_terminal();
        auto last_meter = began;
        // Ends on an interrupt, on a sound server that stays away, or when --duration has passed.
        // The 50 ms sleep bounds how late a stop is noticed.
        while (!g_stop && !capture_ended) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            if (args->duration_s > 0 && elapsed >= args->duration_s) break;
            if (terminal && std::chrono::steady_clock::now() - last_meter > std::chrono::milliseconds(500)) {
                // The input level, so a silent device shows before the whole meeting is lost to it.
                const float level = service.live_recorder() != nullptr ? service.live_recorder()->level() : 0.0f;
                // Twenty characters stand for full level: 0.52 gives 10.9, cut to 10 bars. Levels
                // above 1 are capped, so the bar can't outgrow its field.
                const int bars = static_cast<int>(std::min(1.0f, level) * 20.0f + 0.5f);
                std::fprintf(stderr, "\r%s level [%-20s]", clock_text(elapsed).c_str(), std::string(static_cast<size_t>(bars), '#').c_str());
                last_meter = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (terminal) std::fprintf(stderr, "\n");
        std::string category;
        std::string text;
        bool finalized = false;
        // Measured before the stop, so the time spent finishing the transcription doesn't make a
        // short recording look long enough.
        const double recorded_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // `finalized` turns true only through this callback; if it never comes, the checks below
        // report the failure instead of a stored meeting.
        service.stop_live_recording([&](const std::string& t, const std::string& c) {
            text = t;
            category = c;
            finalized = true;
        });
        {
            // The last chunks may take a while with a slow model: a progress line, not silence.
            std::atomic<bool> done{false};
            // The wait blocks, so it gets its own thread while this one draws progress. The thread
            // refers to `done`, so it must be joined before this block ends.
            std::thread waiter([&] {
                service.wait_for_finalization();
                done = true;
            });
            ProgressLine finishing("Finishing the transcription");
            while (!done) {
                // There may be no progress to report yet, and the test for a positive total
                // prevents a division by zero. 3 of 12 gives 0.25.
                if (const auto progress = service.finishing_progress(); progress && progress->second > 0) {
                    finishing.update(static_cast<double>(progress->first) / progress->second);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            waiter.join();
            finishing.finish();
        }
        // A finalised recording may still not have been kept, so the store is asked too. No value
        // becomes null in the "stopped" event.
        const auto kept_meeting = finalized && history->get_meeting(id) ? std::optional(id) : std::nullopt;
        // Printed before the checks that throw, so a reader of the events gets its "stopped" line
        // even when the command then fails. The counts are left out when the service has no
        // accounting.
        if (args->events) {
            nlohmann::ordered_json stopped{{"event", "stopped"}};
            stopped["meeting_id"] = kept_meeting ? nlohmann::ordered_json(*kept_meeting) : nlohmann::ordered_json();
            if (const auto counted = service.last_live_accounting()) {
                stopped["samples_captured"] = counted->captured;
                stopped["samples_in_utterances"] = counted->in_utterances;
                stopped["samples_without_speech"] = counted->without_speech;
                stopped["utterances"] = counted->utterances;
                stopped["final_decode_s"] = counted->final_decode_s;
                stopped["provisional_decode_s"] = counted->provisional_decode_s;
                stopped["max_backlog_s"] = counted->max_backlog_s;
            }
            event_lines.print(std::move(stopped));
        }
        const auto problems = service.live_problems();
        // A failed fetch before the recording takes precedence over a model problem that the
        // service met during it. Empty means that no model problem is known.
        const std::string model_cause =
            no_model ? *no_model : problems.model ? *problems.model : std::string();
        // From here the outcomes are checked from worst to mildest: not finalised, not kept, kept
        // but incomplete. The later checks rely on the earlier ones having thrown.
        if (!finalized) throw CommandError("the recording could not be finalised; its transcript so far stays in meeting " +
                                           std::to_string(id));
        if (!history->get_meeting(id)) {
            // Named before the length, so a missing model is given as the cause even when the
            // recording was short as well.
            if (!model_cause.empty()) {
                throw CommandError("nothing was recorded to keep, and no Whisper model '" + model + "' could be had (" +
                                   model_cause + ")");
            }
            if (recorded_s < pipeline::TranscriptionService::Options{}.min_recording_s) {
                throw CommandError("the recording was discarded as too short: it lasted " +
                                   std::to_string(static_cast<int>(recorded_s)) +
                                   " s; recordings under 30 s are not kept");
            }
            throw CommandError("the recording was discarded: nothing was transcribed (did sound reach the " +
                               args->source + " source? `kesmira devices` lists them)");
        }
        // With --events stdout carries JSON lines only, so the bare id is left out there; the
        // "stopped" event has it.
        if (!args->events) std::printf("%lld\n", static_cast<long long>(id));
        std::fflush(stdout);
        // Stored, but not all a user would expect: each reason, and not exit 0.
        std::vector<std::string> short_of;
        if (!model_cause.empty()) {
            const auto audio = history->get_meeting(id)->audio_path.value_or("");
            short_of.push_back("with no transcript, only its audio (" + audio + "): no Whisper model '" + model +
                               "' could be had (" + model_cause + "); transcribe the audio later with `kesmira transcribe`");
        }
        {
            // The subscriptions are still held at this point, so the handlers' results are read
            // under their lock.
            std::lock_guard lock(mp3_mutex);
            if (gave_up) {
                const auto counted = service.last_live_accounting();
                // Samples divided by the sample rate give seconds of captured audio, which may
                // differ from the wall time in `recorded_s`.
                const double captured_s =
                    counted ? static_cast<double>(counted->captured) / capture::BaseRecorder::sample_rate : 0.0;
                short_of.push_back("the recording ended early with " + clock_text(captured_s) +
                                   " of audio captured: " + *gave_up);
            }
            if (lost_s > 0.0) {
                char lost[32];
                std::snprintf(lost, sizeof lost, "%.1f", lost_s);
                short_of.push_back(std::string(lost) + " s of it are silence put in while the sound server was away");
            }
            if (mp3_stopped) short_of.push_back("its MP3 stopped early (" + *mp3_stopped + ")");
        }
        if (!short_of.empty()) {
            // Thrown although the meeting is stored, and after its id was printed, so a script
            // still gets the id. Two reasons A and B read "is stored, but A; also B".
            std::string message = "meeting " + std::to_string(id) + " is stored, but ";
            for (size_t i = 0; i < short_of.size(); ++i) message += (i > 0 ? "; also " : "") + short_of[i];
            throw CommandError(message);
        }
    }});

    auto* devices = parent.add_subcommand("devices", "The sound server's outputs and inputs; * marks the defaults");
    commands.push_back({devices, [] {
        platform::AudioDevices found;
        try {
            found = platform::query_audio_devices();
        } catch (const std::exception& e) {
            throw CommandError(std::string(e.what()) + "; live recording needs PulseAudio or PipeWire");
        }
        std::printf("Server: %s\nOutputs (recorded through their monitor):\n", found.server.c_str());
        for (const auto& sink : found.sinks) {
            // The default is matched by name, and a server that names no default simply leaves
            // every row without a star.
            const bool is_default = found.speakers && found.speakers->name == sink.name;
            std::printf(" %s %-40s %s (%d Hz, %d ch)\n", is_default ? "*" : " ", sink.name.c_str(), sink.description.c_str(),
                        sink.rate_hz, sink.channels);
        }
        std::printf("Inputs:\n");
        for (const auto& source : found.sources) {
            // Monitors play back what an output plays, and the outputs are listed above.
            if (source.is_monitor) continue;
            const bool is_default = found.microphone && found.microphone->name == source.name;
            std::printf(" %s %-40s %s (%d Hz, %d ch)\n", is_default ? "*" : " ", source.name.c_str(),
                        source.description.c_str(), source.rate_hz, source.channels);
        }
        // The loop above skipped every monitor, so a default input that is one would show no star
        // anywhere; it gets its own row.
        if (found.microphone && found.microphone->is_monitor) {
            std::printf(" * %-40s %s (the default input is a monitor)\n", found.microphone->name.c_str(),
                        found.microphone->description.c_str());
        }
    }});
}

}  // namespace kesmira::cli
