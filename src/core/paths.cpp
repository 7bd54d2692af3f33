/*
 * Derives the application's folder and file paths from environment variables. The two base-folder
 * functions create what they return; from_environment builds the other paths on top of them
 * without touching the disk, and initialize_app_dirs creates some of those later.
 */
#include "core/paths.h"

#include "core/logging.h"
#include "platform/environment.h"

namespace fs = std::filesystem;

namespace kesmira {
namespace {

// An existing folder is no error here: create_directories then just returns false.
fs::path ensure_dir(const fs::path& dir) {
    fs::create_directories(dir);
    return dir;
}

}  // namespace

fs::path get_roaming_app_data_path(const std::string& app_name) {
    if (auto appdata = platform::get_env_nonempty("APPDATA")) return ensure_dir(fs::path(*appdata) / app_name);
    return ensure_dir(platform::home_dir() / app_name);
}

fs::path get_local_app_data_path(const std::string& app_name) {
    if (auto local = platform::get_env_nonempty("LOCALAPPDATA")) return ensure_dir(fs::path(*local) / app_name);
    return get_roaming_app_data_path(app_name);
}

// With neither variable set, both bases are the same folder under the home directory.
AppPaths AppPaths::from_environment(const std::string& app_name) {
    AppPaths p;
    p.APP_DATA_DIR = get_roaming_app_data_path(app_name);
    p.LOCAL_DATA_DIR = get_local_app_data_path(app_name);
    p.DEFAULT_CONFIG_PATH = p.APP_DATA_DIR / "config.json";
    p.DEFAULT_DB_PATH = p.APP_DATA_DIR / "history.db";
    p.DEFAULT_RECORDS_DIR = p.APP_DATA_DIR / "records";
    p.LOGS_DIR = p.APP_DATA_DIR / "logs";
    p.MODELS_DIR = p.LOCAL_DATA_DIR / "models";
    p.WHISPER_MODELS_DIR = p.MODELS_DIR / "whisper";
    p.TEMP_DIR = p.LOCAL_DATA_DIR / "temp";
    p.TEMP_CHUNKS_DIR = p.TEMP_DIR / "chunks";
    p.TEMP_VIDEO_DIR = p.TEMP_DIR / "frames";
    return p;
}

// If the computation throws, the static stays unset and the next call tries again; once set, later
// changes to the environment have no effect.
const AppPaths& app_paths() {
    static const AppPaths paths = AppPaths::from_environment();
    return paths;
}

void initialize_app_dirs(const AppPaths& paths) {
    for (const auto& dir : {paths.LOGS_DIR, paths.DEFAULT_RECORDS_DIR, paths.MODELS_DIR, paths.TEMP_DIR}) {
        // True only when something was created, so existing folders are not logged.
        if (fs::create_directories(dir)) KLOG_INFO("PlatformUtils: Created directory {}", dir.string());
    }
}

fs::path get_log_path(const AppPaths& paths) { return ensure_dir(paths.LOGS_DIR) / "app_debug.log"; }

bool is_android() { return platform::get_env("FORCE_ANDROID_MODE") == "1"; }

std::string get_platform_name() { return is_android() ? "Android" : platform::platform_identifier(); }

}  // namespace kesmira
