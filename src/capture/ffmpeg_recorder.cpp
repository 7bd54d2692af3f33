/*
 * Runs ffmpeg as a child process and turns the raw float bytes on its stdout into sample blocks
 * for the base recorder. start() launches run() on the capture thread, which picks the device,
 * spawns the process, reads until the flag clears or the output ends, then shuts the process down
 * and pushes what is still buffered. A second thread drains stderr into the log meanwhile. The
 * controlling thread reaches the child through process_, which is therefore set, used and cleared
 * under process_mutex_. The DirectShow parsing and scoring functions keep no state and take no
 * part in this flow.
 */
#include "capture/ffmpeg_recorder.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include "capture/mp3_encoder.h"
#include "core/logging.h"
#include "core/text.h"
#include "platform/audio_input.h"

namespace kesmira::capture {
namespace {

std::string first_quoted(const std::string& line) {
    const auto open = line.find('"');
    if (open == std::string::npos) return {};
    const auto close = line.find('"', open + 1);
    if (close == std::string::npos) return {};
    return line.substr(open + 1, close - open - 1);
}

}  // namespace

// Both sides are case-folded and each listed word counts once, so matches add up: "Stereo Mix"
// gets 10 + 10 = 20, while "Virtual Microphone" gets 10 - 50 = -40.
int score_audio_device(const std::string& display_name) {
    const std::string name = fold_case(display_name);
    int score = 0;
    for (const char* good : {"ステレオ", "ミキサー", "Stereo", "Mix", "Rec. Playback", "Virtual", "Wave", "Loopback"}) {
        if (name.find(fold_case(good)) != std::string::npos) score += 10;
    }
    for (const char* bad : {"Microphone", "マイク", "Array", "配列"}) {
        if (name.find(fold_case(bad)) != std::string::npos) score -= 50;
    }
    return score;
}

std::vector<ListedAudioDevice> parse_dshow_audio_devices(const std::string& listing) {
    std::vector<std::string> lines;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<ListedAudioDevice> devices;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("(audio)") == std::string::npos) continue;
        ListedAudioDevice device;
        device.name = first_quoted(lines[i]);
        // The alternative name is looked for only on the very next line; the bound check covers a
        // device on the listing's last line.
        if (i + 1 < lines.size() && lines[i + 1].find("Alternative name") != std::string::npos) {
            device.alternative_name = first_quoted(lines[i + 1]);
        }
        if (device.name.empty() && device.alternative_name.empty()) continue;
        // A device known only by its alternative name scores 0, so choose_dshow_device, which asks
        // for more than 0, does not pick it.
        device.score = device.name.empty() ? 0 : score_audio_device(device.name);
        devices.push_back(std::move(device));
    }
    // The stable sort keeps equal scores in listing order, so the first one listed wins a tie, and
    // choose_dshow_device needs to look at the front only.
    std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    return devices;
}

std::string choose_dshow_device(const std::vector<ListedAudioDevice>& devices) {
    if (!devices.empty() && devices.front().score > 0) {
        return devices.front().alternative_name.empty() ? devices.front().name : devices.front().alternative_name;
    }
    return FALLBACK_DSHOW_DEVICE;
}

FFmpegRecorder::FFmpegRecorder(std::filesystem::path output_dir, int segment_time, int overlap, std::string source,
                               std::filesystem::path mp3_path)
    : BaseRecorder(std::move(output_dir), segment_time, overlap, std::move(source)), mp3_path_(std::move(mp3_path)) {
    create_mp3_folder(mp3_path_);
}

// Ends ffmpeg before joining, because the capture thread may be blocked reading its output and the
// join has no time limit. The lock is released first, since run() takes it on its way out.
FFmpegRecorder::~FFmpegRecorder() {
    {
        std::lock_guard lock(process_mutex_);
        if (process_ != nullptr) process_->terminate();
    }
    join_capture();
}

// A failed query is logged instead of thrown, so run() gets a usable device name either way.
std::string FFmpegRecorder::_get_system_audio_device() {
    try {
        const auto devices = platform::query_audio_devices();
        if (devices.speakers_monitor) {
            KLOG_INFO("FFmpegRecorder: Selected device: {}", devices.speakers_monitor->name);
            return devices.speakers_monitor->name;
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("FFmpegRecorder: Aggressive discovery failed: {}", e.what());
    }
    return "default";
}

// ffmpeg applies options to the output that follows them. The first output is the raw floats on
// stdout ("-"); the MP3 is a second output of the same process, so its format and channel count
// are given again.
std::vector<std::string> FFmpegRecorder::command(const std::string& device) const {
    std::vector<std::string> args{"ffmpeg", "-y", "-f", "pulse", "-i", device, "-ac", "1", "-ar", "16000", "-f", "f32le", "-"};
    if (!mp3_path_.empty()) {
        for (const char* arg : {"-f", "mp3", "-ac", "1", "-ab", "64k"}) args.emplace_back(arg);
        args.push_back(mp3_path_.string());
    }
    return args;
}

void FFmpegRecorder::start() {
    if (is_recording_) return;
    KLOG_INFO("FFmpegRecorder started (source={}, mp3={})", source(), mp3_path_.string());
    is_recording_ = true;
    stop_event_ = false;
    launch("FFmpegRecorderThread", [this] { run(); });
}

void FFmpegRecorder::stop() {
    // The read blocks on ffmpeg's output: ask ffmpeg to end so the thread sees the stop at once.
    {
        std::lock_guard lock(process_mutex_);
        if (process_ != nullptr) process_->terminate();
    }
    BaseRecorder::stop();
}

void FFmpegRecorder::run() {
    const auto args = command(_get_system_audio_device());
    std::string joined;
    for (const auto& arg : args) joined += (joined.empty() ? "" : " ") + arg;
    KLOG_INFO("Starting FFmpeg with command: {}", joined);
    std::string error;
    auto process = platform::ChildProcess::start(args, {.pipe_stdout = true, .pipe_stderr = true}, &error);
    if (!process) {
        KLOG_ERROR("Failed to start FFmpeg: {}", error);
        is_recording_ = false;
        return;
    }
    {
        std::lock_guard lock(process_mutex_);
        process_ = process.get();
    }
    // Drains stderr on its own thread: if nobody read that pipe it could fill up, block ffmpeg and
    // stall the audio too. It uses a raw pointer, so it has to be joined before `process` goes out
    // of scope.
    std::thread stderr_reader([raw = process.get()] {
        while (auto line = raw->read_stderr_line()) {
            const std::string text(strip(drop_invalid_utf8(*line)));
            if (text.find("Error") != std::string::npos || fold_case(text).find("fail") != std::string::npos) {
                KLOG_ERROR("FFmpeg: {}", text);
            } else {
                KLOG_DEBUG("FFmpeg: {}", text);
            }
        }
    });
    // Exceptions are caught here so that the shutdown below runs in every case; leaving with
    // stderr_reader still joinable would end the program.
    try {
        begin_capture();
        std::vector<char> bytes(4096);
        std::string pending;  // a float split across reads
        while (is_recording_) {
            const long n = process->read_stdout(bytes.data(), bytes.size());
            if (n <= 0) {
                if (is_recording_) KLOG_WARNING("FFmpeg stdout closed prematurely.");
                break;
            }
            pending.append(bytes.data(), static_cast<size_t>(n));
            // Rounds down to whole 4-byte floats and keeps the rest for the next read. A read of
            // 4094 bytes gives 4092 bytes, or 1023 samples, and leaves 2 bytes in `pending`.
            const size_t whole = pending.size() / 4 * 4;
            std::vector<float> samples(whole / 4);
            std::memcpy(samples.data(), pending.data(), whole);
            pending.erase(0, whole);
            deliver(std::move(samples));
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("FFmpeg recording crash: {}", e.what());
    }
    is_recording_ = false;
    process->terminate();
    // ffmpeg gets 2 s to end by itself before it is killed; the second wait gives a killed process
    // time to exit.
    if (!process->wait_for(std::chrono::seconds(2))) process->kill();
    process->wait_for(std::chrono::seconds(2));
    KLOG_INFO("FFmpeg process terminated.");
    {
        // Cleared under the lock while `process` still owns the child, so stop() and the
        // destructor find either a live object or null.
        std::lock_guard lock(process_mutex_);
        process_ = nullptr;
    }
    stderr_reader.join();
    try {
        push_final();
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to push final chunk: {}", e.what());
    }
}

}  // namespace kesmira::capture
