#pragma once
// The application's folders. A roaming folder ($APPDATA/Kesmira, else ~/Kesmira) holds settings,
// the database, logs and recordings; a local folder ($LOCALAPPDATA/Kesmira, else $APPDATA/Kesmira,
// else ~/Kesmira) holds models and temporary files. An empty variable counts as unset.
#include <filesystem>
#include <string>

namespace kesmira {

inline constexpr const char* DEFAULT_APP_FOLDER_NAME = "Kesmira";

// Return the base folder, creating it (with missing parents) when it is missing.
// Throw std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path get_roaming_app_data_path(const std::string& app_name = DEFAULT_APP_FOLDER_NAME);
std::filesystem::path get_local_app_data_path(const std::string& app_name = DEFAULT_APP_FOLDER_NAME);
inline std::filesystem::path get_app_data_path(const std::string& app_name = DEFAULT_APP_FOLDER_NAME) {
    return get_roaming_app_data_path(app_name);
}

// The path constants. Computing them creates the two base folders.
struct AppPaths {
    std::filesystem::path APP_DATA_DIR;
    std::filesystem::path LOCAL_DATA_DIR;
    std::filesystem::path DEFAULT_CONFIG_PATH;
    std::filesystem::path DEFAULT_DB_PATH;
    std::filesystem::path DEFAULT_RECORDS_DIR;
    std::filesystem::path LOGS_DIR;
    std::filesystem::path MODELS_DIR;
    std::filesystem::path WHISPER_MODELS_DIR;
    std::filesystem::path TEMP_DIR;
    std::filesystem::path TEMP_CHUNKS_DIR;
    std::filesystem::path TEMP_VIDEO_DIR;

    static AppPaths from_environment(const std::string& app_name = DEFAULT_APP_FOLDER_NAME);
};

// The process's path constants, computed from the environment on first use; read-only afterwards
// and safe to read from any thread.
const AppPaths& app_paths();

// Creates roaming logs and records, local models and temp when missing, logging each one created.
void initialize_app_dirs(const AppPaths& paths = app_paths());

// Creates the logs folder when missing and returns the path of "app_debug.log" inside it.
std::filesystem::path get_log_path(const AppPaths& paths = app_paths());

// True when FORCE_ANDROID_MODE is "1". This build has no Android shell.
bool is_android();
// "Android" when is_android() holds, else the system's platform identifier.
std::string get_platform_name();

}  // namespace kesmira
