/*
 * Creates the models command group and its whisper listing, which shows the configured cache
 * folder and the model files found in it.
 */
#include <cstdio>
#include <filesystem>
#include <map>

#include "app/cli.h"
#include "core/config_manager.h"
#include "speech/hub_model_cache.h"

namespace kesmira::cli {

// Returns the group so that other registration code can attach further listings; add_llm_commands
// takes it as an argument.
CLI::App* add_models_command(CLI::App& parent, std::vector<Command>& commands) {
    auto* models = parent.add_subcommand("models", "List the models on this machine");
    models->require_subcommand(1);
    auto* whisper = models->add_subcommand("whisper", "The cached Whisper models and the cache folder in use");
    commands.push_back({whisper, [] {
        ConfigManager config;
        const auto cache = config.get_whisper_cache_dir();
        std::printf("Cache folder: %s (%s)\n", cache.c_str(), config.get_whisper_cache_mode().c_str());
        speech::HubModelCache hub(cache);
        int found = 0;
        for (const auto& [name, size] : hub.cached_files()) {
            // Sizes are in decimal megabytes: 75,500,000 bytes prints as 75.5 MB.
            std::printf("%-28s %8.1f MB\n", name.c_str(), static_cast<double>(size) / 1e6);
            ++found;
        }
        // Goes to stderr, leaving only the folder line on stdout.
        if (found == 0) std::fprintf(stderr, "No Whisper model is cached yet; one is downloaded at first use.\n");
    }});
    return models;
}

}  // namespace kesmira::cli
