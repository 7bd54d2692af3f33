/*
 * Prints the application's folders and default file locations as NAME=path lines that a script can
 * read. The fixed rows come from the shared AppPaths object, and the Whisper cache folder is added
 * last from the configuration.
 */
#include <cstdio>

#include "app/cli.h"
#include "core/config_manager.h"
#include "core/paths.h"

namespace kesmira::cli {

void add_paths_command(CLI::App& parent, std::vector<Command>& commands) {
    auto* sub = parent.add_subcommand("paths", "Print the application folders, one NAME=path per line");
    commands.push_back({sub, [] {
                            const AppPaths& p = app_paths();
                            // The rows point into the AppPaths object instead of copying its
                            // paths, so they are valid only as long as that object is.
                            const std::pair<const char*, const std::filesystem::path*> rows[] = {
                                {"APP_DATA_DIR", &p.APP_DATA_DIR},
                                {"LOCAL_DATA_DIR", &p.LOCAL_DATA_DIR},
                                {"DEFAULT_CONFIG_PATH", &p.DEFAULT_CONFIG_PATH},
                                {"DEFAULT_DB_PATH", &p.DEFAULT_DB_PATH},
                                {"DEFAULT_RECORDS_DIR", &p.DEFAULT_RECORDS_DIR},
                                {"LOGS_DIR", &p.LOGS_DIR},
                                {"MODELS_DIR", &p.MODELS_DIR},
                                {"WHISPER_MODELS_DIR", &p.WHISPER_MODELS_DIR},
                                {"TEMP_DIR", &p.TEMP_DIR},
                                {"TEMP_CHUNKS_DIR", &p.TEMP_CHUNKS_DIR},
                                {"TEMP_VIDEO_DIR", &p.TEMP_VIDEO_DIR},
                            };
                            for (const auto& [name, path] : rows) std::printf("%s=%s\n", name, path->c_str());
                            // Asked of the configuration because the folder in use is a setting,
                            // and may differ from the WHISPER_MODELS_DIR row above.
                            const auto cache = ConfigManager().get_whisper_cache_dir();
                            std::printf("WHISPER_CACHE_DIR=%s\n", cache.c_str());
                        }});
}

}  // namespace kesmira::cli
