/*
 * Provides the real tiny model from a cache folder shared between test processes. Both file
 * lookups go through real_model_cache_dir, which on its first call takes a file lock and imports
 * the model if it is not there yet. The cache folder and the Hub endpoint are read during static
 * initialization, before main points HF_ENDPOINT at a dead port.
 */
#include "support/real_whisper_model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>

#include "speech/hub_model_cache.h"
#include "speech/imported_whisper_models.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace kesmira::test {
namespace {

constexpr const char* REPO_ID = "openai/whisper-tiny";

const fs::path& cache_root() {
    // A variable that is set but empty counts as unset. KESMIRA_TEST_MODEL_CACHE is used as it
    // stands, while the other choices get a kesmira-tests folder of their own.
    static const fs::path root = [] {
        if (const char* own = std::getenv("KESMIRA_TEST_MODEL_CACHE"); own != nullptr && *own != '\0') return fs::path(own);
        if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
            return fs::path(xdg) / "kesmira-tests";
        }
        const char* home = std::getenv("HOME");
        return fs::path(home != nullptr ? home : "/tmp") / ".cache" / "kesmira-tests";
    }();
    return root;
}
const std::optional<std::string>& startup_endpoint() {
    static const std::optional<std::string> endpoint = []() -> std::optional<std::string> {
        const char* value = std::getenv("HF_ENDPOINT");
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }();
    return endpoint;
}
// Taken at start-up, before any test changes the environment (a fake Hub, another HOME).
[[maybe_unused]] const fs::path& early_root = cache_root();
[[maybe_unused]] const auto& early_endpoint = startup_endpoint();

// Other test processes fetch at the same time: one does the work while holding the lock.
class FolderLock {
public:
    // flock blocks until the holder is done. O_CLOEXEC keeps the descriptor out of programs
    // started meanwhile, which could otherwise hold the lock beyond this object's life.
    explicit FolderLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + file.string());
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

}  // namespace

fs::path real_model_cache_dir() {
    static std::once_flag once;
    // If the import throws, the flag stays unset, so the next caller tries again.
    std::call_once(once, [] {
        fs::create_directories(cache_root());
        FolderLock lock(cache_root() / ".lock");
        speech::ImportedWhisperModels imported(cache_root());
        // Checked under the lock: a process that had to wait finds the model imported and returns.
        if (imported.find("tiny")) return;
        // Restores the start-up endpoint for the import only, or unsets the variable if it was not
        // set then.
        const ScopedEnv real_hub("HF_ENDPOINT", startup_endpoint());
        try {
            imported.import_hub(REPO_ID, "tiny");
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("the real tiny Whisper model could not be had: ") + e.what());
        }
    });
    return cache_root();
}

fs::path real_tiny_model() {
    const auto found = speech::ImportedWhisperModels(real_model_cache_dir()).find("tiny");
    if (!found) throw std::runtime_error("the real tiny Whisper model is missing from " + cache_root().string());
    return *found;
}

fs::path real_tiny_checkpoint() {
    // Locates the folder through config.json, whose parent directory holds the checkpoint.
    const auto config = speech::HubModelCache(real_model_cache_dir(), REPO_ID).find("config.json");
    if (!config) throw std::runtime_error(std::string("the checkpoint of ") + REPO_ID + " is missing from the cache");
    return config->parent_path();
}

}  // namespace kesmira::test
