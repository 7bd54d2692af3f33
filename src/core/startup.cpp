/*
 * Prepares the process step by step, with the environment, folders and logger in place before old
 * data is moved.
 */
#include "core/startup.h"

#include "core/legacy_migrator.h"
#include "core/ollama_address.h"
#include "core/paths.h"
#include "platform/environment.h"

namespace kesmira {

void prepare_environment() {
    platform::set_env("OLLAMA_HOST", OLLAMA_LOOPBACK_HOST);
    platform::set_env("HF_HUB_DISABLE_TELEMETRY", "1");
    platform::set_env("HF_HUB_DISABLE_SYMLINKS_WARNING", "1");
}

void start_up(const LoggerOptions& logging) {
    prepare_environment();
    const AppPaths& paths = app_paths();
    initialize_app_dirs(paths);
    LoggerOptions options = logging;
    // A folder given by the caller is kept; otherwise the logs go beside the default log path.
    if (options.logs_dir.empty()) options.logs_dir = get_log_path(paths).parent_path();
    setup_logger(options);
    migrate_legacy_data();
}

}  // namespace kesmira
