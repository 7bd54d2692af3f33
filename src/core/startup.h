#pragma once
// The process's start-up before any window or command runs: environment, folders, logging and
// the move of data left by older versions. Runs on the main thread before other threads exist.
#include "core/logging.h"

namespace kesmira {

// Sets OLLAMA_HOST and the Hugging Face Hub variables.
void prepare_environment();

// prepare_environment, path constants, initialize_app_dirs, setup_logger, migrate_legacy_data.
// Throws std::filesystem::filesystem_error when an application folder cannot be created.
void start_up(const LoggerOptions& logging);

}  // namespace kesmira
