/*
 * Shows the settings as JSON and changes one of them by its dotted key. A change is routed by the
 * shape of the key: three parts for a provider's entry, two for a last model, one for a top-level
 * setting, whose default value decides how the text is parsed. ConfigManager does the storing,
 * through a setter of its own where a key has one and through set_value otherwise. Unknown keys
 * and bad values are thrown as UsageError and failures to store as CommandError, which the caller
 * of these closures turns into exit codes. Success counts only after the closure has asked the
 * manager for a save problem.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "app/cli.h"
#include "core/config_manager.h"
#include "core/text.h"
#include "llm/ollama_local_client.h"
#include "platform/environment.h"
#include "speech/imported_whisper_models.h"

namespace kesmira::cli {
namespace {

// Keeps empty parts, so 'a.' gives 'a' and '', and an empty key gives one empty part. The result
// therefore has at least one element, and callers compare its size before they index it.
std::vector<std::string> split_key(const std::string& key) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const auto dot = key.find('.', start);
        // Without a further dot this computes npos - start, which is still longer than the rest,
        // and substr cuts it to the end of the key.
        parts.push_back(key.substr(start, dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::string joined(const std::vector<std::string>& list) {
    std::string text;
    for (const auto& item : list) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The comparison is exact, including case, and the error lists what would have been accepted.
void require_one_of(const std::string& key, const std::string& value, const std::vector<std::string>& allowed) {
    if (!contains(allowed, value)) throw UsageError(key + ": '" + value + "' is not one of: " + joined(allowed));
}

// The default value serves as the schema: only its JSON type is looked at, never its content. For
// a default that is neither boolean nor number the text is passed through unchanged.
ordered_json parse_typed(const std::string& key, const std::string& text, const ordered_json& model) {
    if (model.is_boolean()) {
        if (text == "true") return true;
        if (text == "false") return false;
        throw UsageError(key + " takes true or false");
    }
    if (model.is_number()) {
        // stod stops at the first character it cannot use, so the count it reports must equal the
        // whole length: '0.5x' uses 3 of 4 characters and is refused. Empty text and '1e999' make
        // it throw, which leaves the count at 0. It also reads 'nan' and 'inf', hence the check
        // for a finite number.
        size_t used = 0;
        double number = 0;
        try {
            number = std::stod(text, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != text.size() || !std::isfinite(number)) throw UsageError(key + " takes a number");
        return number;
    }
    return text;
}

void show(ConfigManager& config) {
    // A copy, so the masking below never reaches the manager's own settings.
    ordered_json settings = config.settings();
    if (auto providers = settings.find("providers"); providers != settings.end() && providers->is_object()) {
        for (auto& [provider, record] : providers->items()) {
            // Indexing a JSON string or number by name would throw, so a damaged record is printed
            // as it is.
            if (!record.is_object()) continue;
            // Asks the manager for the full record, because keys live in the system secret store
            // and not in the settings. The mask has a fixed length and tells only that a key is
            // set; an empty text means there is none.
            const auto full = config.get_provider_config(provider);
            const auto key = full.find("api_key");
            const bool set = key != full.end() && key->is_string() && !key->get<std::string>().empty();
            record["api_key"] = set ? "****" : "";
        }
    }
    // The replace handler swaps invalid UTF-8 for a replacement character; the default handler
    // would throw and print nothing.
    std::printf("%s\n", settings.dump(4, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

// Checks the secret store before writing, to refuse early with advice, and again afterwards,
// because the write itself gives no result here.
void set_api_key(ConfigManager& config, const std::string& provider, std::string value) {
    if (value == "-") {  // read from standard input, so the key stays out of the shell history
        // Only the first line is read, and stripping it removes stray spaces or a carriage return
        // from piped input.
        std::getline(std::cin, value);
        value = std::string(strip(value));
    }
    if (auto problem = config.secret_store_problem()) {
        throw CommandError("cannot save the API key: " + *problem +
                           ". Keys are kept only in the system secret store: start and unlock it "
                           "(GNOME Keyring or KWallet) and try again.");
    }
    // Reads the whole record and changes one field, so that the provider's other entries, such as
    // base_url, are handed back with it.
    auto record = config.get_provider_config(provider);
    record["api_key"] = value;
    config.set_provider_config(provider, record);
    if (!config.api_key_persisted(provider)) {
        throw CommandError("cannot save the API key: " + config.secret_store_problem().value_or("the secret store refused it"));
    }
}

// Leaving the shared cache deletes files there; a person confirms that, a script says --yes.
void confirm_cache_move(const ConfigManager& config, const std::string& new_mode, bool assume_yes) {
    // Asking for the mode already in force needs no consent, even from a script.
    if (assume_yes || new_mode == config.get_whisper_cache_mode()) return;
    const std::string question = "Move the Whisper models from " + config.get_whisper_cache_dir().string() + " to " +
                                 config.get_whisper_cache_dir(new_mode).string() +
                                 " and delete them in the old place? [y/N] ";
    // Without a terminal nobody can answer, so a script gets a usage error instead of waiting on a
    // prompt or having its input taken as the answer.
    if (!platform::stdin_is_terminal()) {
        throw UsageError("changing whisper_cache_mode moves the Whisper models and deletes the old copies; add --yes "
                         "to confirm");
    }
    // The prompt goes to standard error to keep standard output for results, and is flushed since
    // it has no line break.
    std::fprintf(stderr, "%s", question.c_str());
    std::fflush(stderr);
    std::string answer;
    std::getline(std::cin, answer);
    answer = std::string(strip(answer));
    // Enter alone or the end of input counts as no. Throwing, rather than returning, keeps the
    // caller from starting the move.
    if (answer != "y" && answer != "Y" && answer != "yes") throw CommandError("nothing was changed");
}

void set(ConfigManager& config, const std::string& key, const std::string& value, bool assume_yes) {
    const auto parts = split_key(key);
    const ordered_json& defaults = DEFAULT_CONFIG();

    if (parts.size() == 3 && parts[0] == "providers") {
        const auto& provider = parts[1];
        // The provider is checked before the field, so a key wrong in both is reported for its
        // provider.
        require_one_of(key, provider, PROVIDER_IDS());
        if (parts[2] == "api_key") return set_api_key(config, provider, value);
        if (parts[2] != "base_url") throw UsageError("unknown setting: " + key + " (providers take base_url and api_key)");
        if (provider == PROVIDER_GEMINI_API) {
            // Accepting it would suggest the cloud calls go elsewhere; they never do.
            throw UsageError(key + " cannot be set: the Gemini provider always talks to Google's Gemini API, whose "
                                   "address is fixed; only providers.ollama_local.base_url can be changed");
        }
        // An empty value skips the address check because it clears the setting: it is stored as
        // JSON null below, not as an empty text.
        if (provider == PROVIDER_OLLAMA_LOCAL && !value.empty() && !llm::is_loopback_url(value)) {
            throw UsageError(key + ": '" + value +
                             "' is not an address on this machine. The local provider only talks to a server at "
                             "http://127.0.0.1:PORT or http://localhost:PORT, so that nothing leaves the computer; "
                             "use the Gemini provider for a cloud model.");
        }
        auto record = config.get_provider_config(provider);
        record["base_url"] = value.empty() ? ordered_json(nullptr) : ordered_json(value);
        config.set_provider_config(provider, record);
        return;
    }
    if (parts.size() == 2 && parts[0] == "last_models") {
        require_one_of(key, parts[1], PROVIDER_IDS());
        // The model name is not compared with any list here; only the provider is. Note the order
        // of arguments, value first.
        config.set_last_model(value, parts[1]);
        return;
    }
    // Any dotted key not handled above ends here, since only a single part can name a top-level
    // setting.
    if (parts.size() != 1 || !defaults.contains(key)) throw UsageError("unknown setting: " + key);
    const auto& model = defaults.at(key);
    if (model.is_object()) {
        throw UsageError(key + " is a group; set one of its entries, e.g. " + key + "." +
                         defaults.at(key).begin().key() + (key == "providers" ? ".base_url" : ""));
    }
    // Parsed before the key is looked at, so a wrong type is reported ahead of a wrong range or
    // choice, and the branches below can rely on the type.
    const ordered_json typed = parse_typed(key, value, model);

    if (key == "active_provider") {
        require_one_of(key, value, PROVIDER_IDS());
        config.set_active_provider(value);
    } else if (key == "audio_source") {
        require_one_of(key, value, {AUDIO_SOURCE_SYSTEM, AUDIO_SOURCE_MICROPHONE, AUDIO_SOURCE_MIXED});
        config.set_audio_source(value);
    } else if (key == "whisper_model") {
        // A model imported under its own name is as good as a size.
        if (!speech::ImportedWhisperModels(config.get_whisper_cache_dir()).find(value)) {
            require_one_of(key, value, WHISPER_MODELS());
        }
        config.set_whisper_model(value);
    } else if (key == "llm_temperature") {
        const double temperature = typed.get<double>();
        // Both ends are allowed: 0 and 2 pass, 2.1 does not. parse_typed has already refused
        // values that are not finite.
        if (temperature < 0.0 || temperature > 2.0) throw UsageError("llm_temperature takes a number from 0 to 2");
        config.set_llm_temperature(temperature);
    } else if (key == "knowledge_dir") {
        config.set_knowledge_dir(value);
    } else if (key == "simple_mode") {
        config.set_simple_mode(typed.get<bool>());
    } else if (key == "whisper_cache_mode") {
        require_one_of(key, value, {WHISPER_CACHE_MODE_APP_LOCAL, WHISPER_CACHE_MODE_SHARED});
        // Must stay ahead of the migration, which moves the models.
        confirm_cache_move(config, value, assume_yes);
        const auto result = config.migrate_whisper_cache(
            value, [](const std::string& status, std::uint64_t copied, std::uint64_t total) {
                std::fprintf(stderr, "%s (%llu / %llu bytes)\n", status.c_str(),
                             static_cast<unsigned long long>(copied), static_cast<unsigned long long>(total));
            });
        if (!result.success) throw CommandError(result.message);
        std::printf("%s\n", result.message.c_str());  // the result; the progress lines went to stderr
    } else {
        // Keys without a branch of their own are checked for type only.
        config.set_value(key, typed);
    }
}

}  // namespace

void add_config_command(CLI::App& parent, std::vector<Command>& commands) {
    auto* config = parent.add_subcommand("config", "Show or change the settings");
    // A bare 'kesmira config' is thus a parse error and not a silent success.
    config->require_subcommand(1);

    auto* show_cmd = config->add_subcommand("show", "Print the settings as JSON (API keys shown as ****)");
    commands.push_back({show_cmd, [] {
                            ConfigManager manager;
                            show(manager);
                        }});

    auto* set_cmd = config->add_subcommand(
        "set", "Change one setting: a top-level key, providers.<id>.base_url, providers.<id>.api_key "
               "(VALUE - reads the key from standard input) or last_models.<id>");
    // CLI11 keeps references to these values and fills them during parsing, after this function
    // has returned. The closure in the commands vector shares ownership and so keeps them alive;
    // plain locals would dangle.
    auto key = std::make_shared<std::string>();
    auto value = std::make_shared<std::string>();
    auto yes = std::make_shared<bool>(false);
    set_cmd->add_option("KEY", *key, "Setting name")->required();
    set_cmd->add_option("VALUE", *value, "New value (true/false, a number or text, as the setting takes)")->required();
    set_cmd->add_flag("-y,--yes", *yes, "Do not ask before moving the Whisper model cache (for scripts)");
    commands.push_back({set_cmd, [key, value, yes] {
                            ConfigManager manager;
                            set(manager, *key, *value, *yes);
                            // The change counts only once it is on disk.
                            if (const auto problem = manager.save_problem()) {
                                throw CommandError("the setting was not saved: cannot write " +
                                                   manager.config_path().string() + ": " + *problem);
                            }
                        }});
}

}  // namespace kesmira::cli
