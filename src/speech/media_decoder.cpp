/*
 * Hides two readers behind one Source interface and pulls samples through it piece by piece.
 * Constructing a MediaAudioReader validates the path, tries the plain-WAV reader, and turns to the
 * plug-in's C functions only when that reader declines the file. Those functions sit in a table
 * that is filled once per process and shared by the readers, while the position in a file belongs
 * to one reader. The read call that finds nothing left also runs the end checks, so the whole-file
 * and probing functions below are little more than loops around it.
 */
#include "speech/media_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/install_layout.h"
#include "core/logging.h"
#include "platform/shared_library.h"
#include "speech/media_plugin.h"
#include "speech/plain_wav.h"
#include "speech/whisper_engine.h"

namespace kesmira::speech {

// The plug-in resamples to its own constant while lengths here are computed with the other one; if
// they differed, every duration would be off, so the build stops instead.
static_assert(KESMIRA_MEDIA_RATE_HZ == WHISPER_SAMPLE_RATE_HZ);

namespace {

constexpr const char* PLUGIN_FILE = "libkesmira-media.so";

// The pointer types are taken from the plug-in header's declarations, so a changed signature there
// changes the table with it.
struct PluginApi {
    decltype(&kesmira_media_open) open = nullptr;
    decltype(&kesmira_media_close) close = nullptr;
    decltype(&kesmira_media_read) read = nullptr;
    decltype(&kesmira_media_declared_seconds) declared_seconds = nullptr;
    decltype(&kesmira_media_check_end) check_end = nullptr;
};

void plugin_log(int level, const char* source, const char* text) {
    const auto mapped = level >= 2 ? spdlog::level::err : level == 1 ? spdlog::level::warn : spdlog::level::debug;
    log_foreign(mapped, source, text);
}

#ifdef KESMIRA_MEDIA_LINKED_IN
// A program that links the plug-in's code itself (the fuzz harness) loads nothing.
const PluginApi& load_api() {
    static const PluginApi linked{kesmira_media_open, kesmira_media_close, kesmira_media_read,
                                  kesmira_media_declared_seconds, kesmira_media_check_end};
    static std::once_flag once;
    std::call_once(once, [] { kesmira_media_set_log(plugin_log); });
    return linked;
}
#else
std::mutex g_load_mutex;
const PluginApi* g_api = nullptr;  // set once, never freed: the plug-in stays loaded

// The lock is held for the whole load, so threads arriving together load the plug-in once. A
// failed load throws with g_api still null, and the next call tries again.
const PluginApi& load_api() {
    std::lock_guard lock(g_load_mutex);
    if (g_api != nullptr) return *g_api;
    const auto file = media_plugin_file();
    std::string why;
    auto library = platform::SharedLibrary::open(file, &why);
    if (!library) throw std::runtime_error("cannot load the media plug-in " + file.string() + ": " + why);
    decltype(&kesmira_media_abi) abi = nullptr;
    library->bind("kesmira_media_abi", abi);
    // Checked before the other functions are bound: their signatures can be relied on only when
    // both sides were built with the same ABI number.
    if (abi() != KESMIRA_MEDIA_ABI) throw std::runtime_error(file.string() + " belongs to another version of this program");
    decltype(&kesmira_media_set_log) set_log = nullptr;
    library->bind("kesmira_media_set_log", set_log);
    // The table stays owned here until every function is bound, so an exception halfway frees it
    // and no half-filled table is published.
    auto loaded = std::make_unique<PluginApi>();
    library->bind("kesmira_media_open", loaded->open);
    library->bind("kesmira_media_close", loaded->close);
    library->bind("kesmira_media_read", loaded->read);
    library->bind("kesmira_media_declared_seconds", loaded->declared_seconds);
    library->bind("kesmira_media_check_end", loaded->check_end);
    set_log(plugin_log);
    g_api = loaded.release();
    KLOG_INFO("MediaDecoder: loaded the media plug-in from {}", file.string());
    return *g_api;
}
#endif

// Callers zero the buffer first, so one the plug-in left untouched gives the fallback text.
std::string error_text(const char* buffer) { return buffer[0] != '\0' ? buffer : "unknown error"; }

// Where the samples come from: the plain-WAV reader or the plug-in.
class Source {
public:
    virtual ~Source() = default;
    // Up to max_samples into out; 0 at the end. Throws MediaError.
    virtual size_t read(float* out, size_t max_samples) = 0;
    virtual double declared_seconds() const = 0;
    virtual void check_end() = 0;
};

// Owns the handle and closes it on destruction; a copy would close it twice, hence no copying.
class PlainWavSource final : public Source {
public:
    explicit PlainWavSource(KesmiraPlainWav* wav) : wav_(wav) {}
    ~PlainWavSource() override { kesmira_plain_wav_close(wav_); }
    PlainWavSource(const PlainWavSource&) = delete;
    PlainWavSource& operator=(const PlainWavSource&) = delete;

    size_t read(float* out, size_t max_samples) override {
        const size_t count = kesmira_plain_wav_read(wav_, out, max_samples);
        // A float file may hold NaN or infinity, which nothing downstream can work with.
        std::replace_if(out, out + count, [](float s) { return !std::isfinite(s); }, 0.0f);
        return count;
    }
    double declared_seconds() const override {
        // The cast keeps the fraction: 40000 samples give 2.5 s, where integer division would give
        // 2.
        return static_cast<double>(kesmira_plain_wav_samples(wav_)) / WHISPER_SAMPLE_RATE_HZ;
    }
    // Nothing to add here: MediaAudioReader::check_end has already refused a file that gave no
    // samples.
    void check_end() override {}

private:
    KesmiraPlainWav* wav_;
};

// Owns the plug-in's reader and turns its negative return codes into MediaError. The reference to
// the function table stays valid because that table is never freed.
class PluginSource final : public Source {
public:
    PluginSource(const PluginApi& api, KesmiraMediaReader* reader, std::string name)
        : api_(api), reader_(reader), name_(std::move(name)) {}
    ~PluginSource() override { api_.close(reader_); }
    PluginSource(const PluginSource&) = delete;
    PluginSource& operator=(const PluginSource&) = delete;

    size_t read(float* out, size_t max_samples) override {
        char error[512] = {0};
        const long long count = api_.read(reader_, out, max_samples, error, sizeof error);
        if (count < 0) throw MediaError("Cannot read '" + name_ + "': " + error_text(error));
        return static_cast<size_t>(count);
    }
    double declared_seconds() const override { return api_.declared_seconds(reader_); }
    void check_end() override {
        char error[512] = {0};
        if (api_.check_end(reader_, error, sizeof error) < 0) {
            throw MediaError("Cannot read '" + name_ + "': " + error_text(error));
        }
    }

private:
    const PluginApi& api_;
    KesmiraMediaReader* reader_;
    std::string name_;
};

// Samples asked of a source at a time: between two pieces a cancel request is seen.
constexpr size_t PIECE = WHISPER_SAMPLE_RATE_HZ;

}  // namespace

std::filesystem::path media_plugin_file() {
    return private_file("KESMIRA_MEDIA_PLUGIN", PLUGIN_FILE, KESMIRA_MEDIA_PLUGIN_DEFAULT_PATH);
}

void require_media_plugin() { load_api(); }

void check_media_file(const std::filesystem::path& file) {
    // Builds the exception without throwing it, so each test below reads as one throw with its own
    // FailureKind.
    auto fail = [&](const std::string& why, FailureKind kind) {
        return MediaError("Cannot read '" + file.string() + "': " + why, kind);
    };
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) throw fail("the file does not exist", FailureKind::Missing);
    if (std::filesystem::is_directory(file, ec)) throw fail("it is a folder, not a media file", FailureKind::Folder);
    if (!std::filesystem::is_regular_file(file, ec)) throw fail("it is not a regular file", FailureKind::NotMediaFile);
}

struct MediaAudioReader::Impl {
    std::string name;
    std::unique_ptr<Source> source;
    bool at_end = false;
    std::int64_t handed_out = 0;
};

MediaAudioReader::MediaAudioReader(const std::filesystem::path& file) : impl_(std::make_unique<Impl>()) {
    auto& d = *impl_;
    d.name = file.string();
    check_media_file(file);
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // A file whose size cannot be read skips the plain reader, and a null result means the plug-in
    // must take the file.
    if (KesmiraPlainWav* wav = ec ? nullptr : kesmira_plain_wav_open(d.name.c_str(), size)) {
        d.source = std::make_unique<PlainWavSource>(wav);
        // Returning here leaves the plug-in unloaded, so plain WAV files work even where it is not
        // installed.
        return;
    }
    const PluginApi* api = nullptr;
    try {
        api = &load_api();
    } catch (const std::exception& e) {
        throw MediaError("Cannot read '" + d.name + "': only 16 kHz mono WAV files can be read without FFmpeg, and " +
                         e.what() + " (reinstall kesmira, or run scripts/bootstrap in a checkout)");
    }
    char error[512] = {0};
    KesmiraMediaReader* reader = api->open(d.name.c_str(), error, sizeof error);
    if (reader == nullptr) throw MediaError("Cannot read '" + d.name + "': " + error_text(error));
    d.source = std::make_unique<PluginSource>(*api, reader, d.name);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
MediaAudioReader::~MediaAudioReader() = default;

// Grows `out` by one piece, lets the source write straight into it, and trims to what arrived: a
// request for 40000 samples asks for 16000, 16000 and 8000. On cancellation or an exception `out`
// keeps the pieces already finished and loses the unfilled tail.
size_t MediaAudioReader::read(std::vector<float>& out, size_t max_samples, const std::atomic<bool>* cancel) {
    auto& d = *impl_;
    const size_t before = out.size();
    size_t count = 0;
    while (count < max_samples && !d.at_end) {
        if (cancel != nullptr && cancel->load()) {
            out.resize(before + count);
            throw TranscriptionCancelled();
        }
        const size_t want = std::min(PIECE, max_samples - count);
        out.resize(before + count + want);
        size_t got = 0;
        try {
            got = d.source->read(out.data() + before + count, want);
        } catch (...) {
            out.resize(before + count);
            throw;
        }
        count += got;
        // Only an empty piece marks the end; a short one does not.
        if (got == 0) d.at_end = true;
    }
    out.resize(before + count);
    d.handed_out += static_cast<std::int64_t>(count);
    // A file of 20000 samples read with room for more returns 20000 and sets at_end; the next call
    // skips the loop, gets here with 0 and runs the checks.
    if (count == 0 && d.at_end) check_end();
    return count;
}

double MediaAudioReader::declared_seconds() const { return impl_->source->declared_seconds(); }

// Judges by what read has handed out so far, so it belongs after reading.
void MediaAudioReader::check_end() {
    auto& d = *impl_;
    if (d.handed_out == 0) throw MediaError("Cannot read '" + d.name + "': it holds no decodable audio");
    d.source->check_end();
}

std::vector<float> decode_audio_16k_mono(const std::filesystem::path& file, const std::atomic<bool>* cancel) {
    MediaAudioReader reader(file);
    std::vector<float> samples;
    constexpr size_t STEP = 16000 * 60;
    // The final read, which returns 0, throws if the end checks fail, so samples are returned only
    // for a file that passed them.
    while (reader.read(samples, STEP, cancel) > 0) {
    }
    return samples;
}

double probe_audio_seconds(const std::filesystem::path& file, double enough_s) {
    MediaAudioReader reader(file);
    std::vector<float> samples;
    const auto wanted = static_cast<size_t>(std::max(0.0, enough_s) * WHISPER_SAMPLE_RATE_HZ);
    // One read may bring less than asked, hence the loop. With 16000 wanted, a file of 8000
    // samples ends it through a read of 0 and the result is 0.5; a longer file stops at 1.0
    // without reaching its end checks.
    while (samples.size() < wanted && reader.read(samples, wanted - samples.size()) > 0) {
    }
    if (samples.empty()) reader.check_end();
    return static_cast<double>(samples.size()) / WHISPER_SAMPLE_RATE_HZ;
}

}  // namespace kesmira::speech
