/*
 * Builds the `models` command group and fills `commands` with a callback for each of its two
 * subcommands; nothing runs while they are being registered. The listing asks the downloaded cache
 * and the imported models in turn, both rooted in the cache folder that the configuration gives.
 * The import settles name and weight type first, then picks a local folder or a Hub repository as
 * its source. Failures of the speech layer leave here as the command line's own exception types.
 */
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "app/cli.h"
#include "app/progress_line.h"
#include "core/config_manager.h"
#include "platform/interrupt.h"
#include "speech/hub_model_cache.h"
#include "speech/imported_whisper_models.h"
#include "speech/whisper_checkpoint_importer.h"
#include "speech/whisper_engine.h"

namespace kesmira::cli {
namespace {

// Set on an interrupt and handed by pointer to both kinds of import, which end with
// TranscriptionCancelled.
std::atomic<bool> g_import_cancel{false};

struct ImportArgs {
    std::string source;
    std::string name;
    bool f16 = false;
};

void run_import(const ImportArgs& args) {
    namespace fs = std::filesystem;
    ConfigManager config;
    speech::ImportedWhisperModels imported(config.get_whisper_cache_dir());
    // A name derived from the source goes through the same check as a typed one, and both before
    // any file is read or downloaded.
    const std::string name = args.name.empty() ? speech::ImportedWhisperModels::default_name(args.source) : args.name;
    if (!speech::ImportedWhisperModels::valid_name(name)) {
        throw UsageError("invalid model name '" + name + "': use letters, digits, '.', '_' and '-' (--name NAME)");
    }
    const auto weights = args.f16 ? speech::WeightType::F16 : speech::WeightType::Q8_0;
    platform::raise_flag_on_interrupt(g_import_cancel);
    std::error_code ec;
    fs::path written;
    try {
        // The folder test comes first, so an existing local folder called org/name wins over a Hub
        // repository of that name. With `ec` a failed lookup gives false instead of throwing, and
        // the source is then tried as a repository id.
        if (fs::is_directory(args.source, ec)) {
            written = imported.import_folder(args.source, name, weights, &g_import_cancel);
        } else if (speech::ImportedWhisperModels::looks_like_repo_id(args.source)) {
            ProgressLine download_line("Downloading model");
            written = imported.import_hub(
                args.source, name,
                [&](std::uint64_t received, std::uint64_t total) {
                    // 150 of 600 bytes gives 0.25; a total of 0 gives -1, which avoids the
                    // division and makes the line show the bytes received.
                    download_line.update(total > 0 ? static_cast<double>(received) / static_cast<double>(total) : -1.0,
                                         received);
                },
                &g_import_cancel, weights);
            download_line.finish();
        } else {
            throw UsageError(args.source + " is neither a folder nor a Hub repository id (org/name)");
        }
    } catch (const speech::CheckpointImportError& e) {
        throw CommandError(e.what());
    } catch (const speech::ModelDownloadError& e) {
        throw CommandError(e.what());
    } catch (const speech::TranscriptionCancelled&) {
        throw Cancelled();
    }
    std::printf("Imported %s as '%s' (%.1f MB): use --model %s\n", args.source.c_str(), name.c_str(),
                static_cast<double>(fs::file_size(written, ec)) / 1e6, name.c_str());
}

}  // namespace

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
            std::printf("%-28s %8.1f MB\n", name.c_str(), static_cast<double>(size) / 1e6);
            ++found;
        }
        for (const auto& [name, size] : speech::ImportedWhisperModels(cache).list()) {
            std::printf("%-28s %8.1f MB  imported (--model %s)\n", name.c_str(), static_cast<double>(size) / 1e6,
                        name.c_str());
            ++found;
        }
        // `found` counts both lists, so the hint appears only when neither has a model.
        if (found == 0) std::fprintf(stderr, "No Whisper model is cached yet; one is downloaded at first use.\n");
    }});

    // The parser writes into these fields through references, and the callback reads them later;
    // shared ownership keeps them alive after this function returns.
    auto args = std::make_shared<ImportArgs>();
    auto* import = models->add_subcommand(
        "import", "Import a Whisper checkpoint (Transformers format) as a model --model can name");
    import->add_option("source", args->source, "A Hub repository id (org/name) or a folder with config.json, "
                                               "vocab.json and model.safetensors")
        ->required();
    import->add_option("--name", args->name, "The model's name (default: the repository's or folder's name)");
    import->add_flag("--f16", args->f16, "Keep the weights in 16-bit floats (default: 8-bit, as the downloads are)");
    commands.push_back({import, [args] { run_import(*args); }});
    return models;
}

}  // namespace kesmira::cli
