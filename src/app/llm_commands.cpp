#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "app/status_lines.h"
#include "core/config_manager.h"
#include "core/text.h"
#include "core/event_bus.h"
#include "core/local_time.h"
#include "llm/chat_service.h"
#include "llm/intent_router.h"
#include "llm/llm_factory.h"
#include "llm/minutes_service.h"
#include "pipeline/transcription_service.h"
#include "store/history_manager.h"
#include "platform/interrupt.h"

namespace kesmira::cli {
namespace {

// Sits at namespace scope because the interrupt hook and the chat client are both handed this one
// object, so it has to outlive the callback that connects them.
std::atomic<bool> g_cancel_chat{false};

// A chat uses the configured temperature; a listing needs none.
enum class Temperature { Configured, Default };

// Checks the provider id before calling the factory, so a misspelt name ends as a usage error that
// names the accepted ids. The temperature argument selects which of the two factory functions
// builds the client.
std::unique_ptr<llm::BaseLLMClient> client_for(ConfigManager& config, const std::string& provider, Temperature temperature) {
    if (std::find(PROVIDER_IDS().begin(), PROVIDER_IDS().end(), provider) == PROVIDER_IDS().end()) {
        throw UsageError("unknown provider '" + provider + "' (ollama_local or gemini_api)");
    }
    try {
        if (temperature == Temperature::Configured) return llm::get_llm_client(config, provider);
        return llm::client_from_settings(config, provider);
    } catch (const std::invalid_argument& e) {
        // Only the Gemini provider gets the hint about storing an API key. For another provider
        // the bare rethrow passes the original exception on unchanged.
        if (provider != PROVIDER_GEMINI_API) throw;
        throw CommandError(std::string(e.what()) +
                           " Set it with: echo \"$KEY\" | kesmira config set providers.gemini_api.api_key -");
    }
}

// Callers unpack this with structured bindings as provider, model, transcript. All three are
// strings, so reordering the fields would still compile and silently swap the values. In a
// returned request the provider is a known id, and the model and transcript are not empty.
struct MeetingRequest {
    std::string provider, model, transcript;
};

// The provider, model and stored transcript a meeting command works on.
template <typename Args>
MeetingRequest meeting_request(ConfigManager& config, const Args& args) {
    MeetingRequest request;
    request.provider = args.provider.empty() ? config.get_active_provider() : args.provider;
    // Runs before the model lookup because the last model is remembered per provider. Otherwise a
    // misspelt provider could be reported as a missing model.
    if (std::find(PROVIDER_IDS().begin(), PROVIDER_IDS().end(), request.provider) == PROVIDER_IDS().end()) {
        throw UsageError("unknown provider '" + request.provider + "' (ollama_local or gemini_api)");
    }
    request.model = args.model.empty() ? config.get_last_model(request.provider).value_or("") : args.model;
    if (request.model.empty()) throw UsageError("no model chosen for " + request.provider + ": pass --model NAME");
    // Declared outside the try block so that only a store failure is translated there. A lookup
    // that succeeds but finds nothing leaves the optional empty and gets its own message below.
    std::optional<store::MeetingRecord> record;
    try {
        record = store::history_mgr().get_meeting(args.id);
    } catch (const store::HistoryError& e) {
        throw CommandError(e.what());
    }
    if (!record) throw CommandError("no record with id " + std::to_string(args.id));
    // A record without a transcript and one with an empty transcript are treated alike, and both
    // end in the error on the next line.
    request.transcript = record->transcript.value_or("");
    if (request.transcript.empty()) throw CommandError("record " + std::to_string(args.id) + " holds no transcript");
    return request;
}

}  // namespace

void add_llm_commands(CLI::App& parent, CLI::App& models, std::vector<Command>& commands) {
    auto list_provider = std::make_shared<std::string>();
    auto list_json = std::make_shared<bool>(false);
    auto* llm_models = models.add_subcommand("llm", "The language models a provider offers");
    llm_models->add_option("--provider", *list_provider, "ollama_local or gemini_api (default: the active provider)");
    llm_models->add_flag("--json", *list_json, "Print the models as JSON");
    commands.push_back({llm_models, [list_provider, list_json] {
        ConfigManager config;
        const std::string provider = list_provider->empty() ? config.get_active_provider() : *list_provider;
        const auto client = client_for(config, provider, Temperature::Default);
        std::vector<llm::ModelInfo> models;
        try {
            models = client->fetch_models_info();
        } catch (const std::exception& e) {
            throw CommandError("cannot list the models of " + provider + ": " + e.what());
        }
        if (*list_json) {
            nlohmann::ordered_json array = nlohmann::ordered_json::array();
            for (const auto& m : models) array.push_back({{"name", m.name}, {"size_bytes", m.size_bytes}, {"size_gb", m.size_gb}});
            std::printf("%s\n", array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        } else {
            for (const auto& m : models) {
                const std::string name = without_control_chars(m.name);
                if (m.size_bytes > 0) {
                    std::printf("%-40s %8.2f GB\n", name.c_str(), m.size_gb);
                } else {
                    std::printf("%s\n", name.c_str());
                }
            }
        }
        if (models.empty()) {
            std::fprintf(stderr, "No models found for %s.\n", provider.c_str());
        }
    }});

    struct ChatArgs {
        std::string message, provider, model, system;
    };
    auto args = std::make_shared<ChatArgs>();
    auto* llm = parent.add_subcommand("llm", "Talk to the configured language model");
    llm->require_subcommand(1);
    auto* chat = llm->add_subcommand("chat", "Send one message and print the answer");
    chat->add_option("MESSAGE", args->message, "The message")->required();
    chat->add_option("--provider", args->provider, "ollama_local or gemini_api (default: the active provider)");
    chat->add_option("--model", args->model, "Model name (default: the model last chosen for the provider)");
    chat->add_option("--system", args->system, "A system prompt sent before the message");
    commands.push_back({chat, [args] {
        ConfigManager config;
        const std::string provider = args->provider.empty() ? config.get_active_provider() : args->provider;
        const std::string model = args->model.empty() ? config.get_last_model(provider).value_or("") : args->model;
        auto client = client_for(config, provider, Temperature::Configured);
        platform::raise_flag_on_interrupt(g_cancel_chat);
        client->set_cancel_flag(&g_cancel_chat);
        std::string answer;
        try {
            answer = client->generate(args->message, model,
                                      args->system.empty() ? std::nullopt : std::optional<std::string>(args->system));
        } catch (const std::exception&) {
            if (g_cancel_chat.load()) throw Cancelled();
            throw;
        }
        // The model's text must not drive the terminal (escape sequences).
        std::printf("%s\n", without_control_chars(answer).c_str());
    }});

    // Minutes and routing of a stored meeting.
    struct MeetingArgs {
        std::int64_t id = 0;
        std::string provider, model;
    };
    auto add_meeting_options = [](CLI::App* sub, MeetingArgs& a) {
        sub->add_option("ID", a.id, "The meeting's id (see 'kesmira list')")->required();
        sub->add_option("--provider", a.provider, "ollama_local or gemini_api (default: the active provider)");
        sub->add_option("--model", a.model, "Model name (default: the model last chosen for the provider)");
    };
    auto minutes_args = std::make_shared<MeetingArgs>();
    auto template_name = std::make_shared<std::string>();
    auto free_form = std::make_shared<bool>(false);
    auto* minutes = parent.add_subcommand("minutes", "Write minutes of a stored meeting, store them and print them");
    add_meeting_options(minutes, *minutes_args);
    minutes->add_option("--template", *template_name,
                        "Minutes template (see 'kesmira templates list'; default: the project's template, if one is set)");
    minutes->add_flag("--free-form", *free_form, "Free-form minutes, whatever template the project has")
        ->excludes(minutes->get_option("--template"));
    commands.push_back({minutes, [minutes_args, template_name, free_form] {
        ConfigManager config;
        // The template is checked before the model is asked anything.
        std::optional<llm::MinutesTemplate> chosen;
        std::optional<std::string> name;
        if (!template_name->empty()) {
            name = *template_name;
        } else if (!*free_form) {
            std::optional<store::MeetingRecord> record;
            try {
                record = store::history_mgr().get_meeting(minutes_args->id);
            } catch (const store::HistoryError& e) {
                throw CommandError(e.what());
            }
            if (record) name = llm::template_name_for_project(config, record->project_name.value_or(pipeline::DEFAULT_PROJECT_NAME));
        }
        if (name) {
            const auto catalog = llm::load_installed_templates();
            for (const auto& problem : catalog.problems) {
                std::fprintf(stderr, "Skipped the template file %s: %s\n", one_printable_line(problem.file.string()).c_str(),
                             one_printable_line(problem.reason).c_str());
            }
            try {
                chosen = llm::require_template(catalog, *name);
            } catch (const llm::UnknownTemplateError& e) {
                throw UsageError(one_printable_line(e.what()));
            }
        }
        const auto [provider, model, transcript] = meeting_request(config, *minutes_args);
        if (!llm::long_enough_for_minutes(transcript)) {
            throw CommandError("record " + std::to_string(minutes_args->id) + " holds too little transcript for minutes (" +
                               std::to_string(llm::MIN_MINUTES_TRANSCRIPT_CHARS) + " characters or more are needed)");
        }
        // Long meetings take several model calls: their progress goes to stderr.
        auto progress = event_bus().on_status([](const std::string& text) { print_status(text); });
        llm::MinutesService service(config, {.history = &store::history_mgr()});
        const auto text = service.generate_minutes_sync(transcript, provider, model, minutes_args->id, chosen);
        std::printf("%s\n", without_control_chars(text).c_str());
    }});

    struct AskArgs {
        std::string question, provider, model;
        std::vector<std::string> projects;
        bool json = false;
    };
    auto ask_args = std::make_shared<AskArgs>();
    auto* ask = parent.add_subcommand("ask", "Answer a question from the stored meetings and documents");
    ask->add_option("QUESTION", ask_args->question, "The question")->required();
    ask->add_option("--project", ask_args->projects,
                    "Search only this project (repeatable; default: the projects the question names)");
    ask->add_option("--provider", ask_args->provider, "ollama_local or gemini_api (default: the active provider)");
    ask->add_option("--model", ask_args->model, "Model name (default: the model last chosen for the provider)");
    ask->add_flag("--json", ask_args->json, "Print {answer, sources} as JSON");
    commands.push_back({ask, [ask_args] {
        if (strip(ask_args->question).empty()) {
            throw UsageError("the question is empty; type what you want to know, e.g. kesmira ask \"来期の予算は？\"");
        }
        ConfigManager config;
        const std::string provider = ask_args->provider.empty() ? config.get_active_provider() : ask_args->provider;
        const std::string model = ask_args->model.empty() ? config.get_last_model(provider).value_or("") : ask_args->model;
        if (model.empty()) throw UsageError("no model chosen for " + provider + ": pass --model NAME");
        auto client = client_for(config, provider, Temperature::Configured);  // checks the provider first
        llm::ChatService chat(config, store::history_mgr(),
                              {.make_client = [&client](const std::string&) { return std::exchange(client, nullptr); }});
        // A person sees the answer as the model writes it; JSON comes whole at the end.
        llm::BaseLLMClient::TextSink stream;
        if (!ask_args->json) {
            stream = [](std::string_view piece) {
                const std::string text = without_control_chars(piece);
                std::fwrite(text.data(), 1, text.size(), stdout);
                std::fflush(stdout);
            };
        }
        const auto result = chat.answer(ask_args->question, ask_args->projects, provider, model, stream);
        if (ask_args->json) {
            nlohmann::ordered_json sources = nlohmann::ordered_json::array();
            for (size_t i = 0; i < result.sources.size(); ++i) {
                const auto& r = result.sources[i];
                sources.push_back({{"id", r.id},
                                   {"title", r.title.value_or("")},
                                   {"timestamp", r.timestamp},
                                   {"kind", r.source_type.value_or("meeting")},
                                   {"locations", result.source_locations.at(i)}});
            }
            const nlohmann::ordered_json json = {{"answer", result.reply}, {"sources", sources}};
            std::printf("%s\n", json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
            return;
        }
        std::printf("\n");
        if (!result.sources.empty()) std::printf("\nSources:\n");
        for (size_t i = 0; i < result.sources.size(); ++i) {
            const auto& r = result.sources[i];
            std::string places;
            for (const auto& place : result.source_locations.at(i)) places += (places.empty() ? ": " : ", ") + place;
            std::printf("- %s%s (%s, %s)\n", without_control_chars(r.title.value_or("")).c_str(),
                        without_control_chars(places).c_str(), utc_to_local_text(r.timestamp).c_str(),
                        r.source_type.value_or("meeting").c_str());
        }
    }});

    auto* templates = parent.add_subcommand("templates", "The minutes templates: built in and the user's own");
    templates->require_subcommand(1);
    auto* templates_list = templates->add_subcommand("list", "List the templates and their sections");
    commands.push_back({templates_list, [] {
        ConfigManager config;
        const auto catalog = llm::load_installed_templates();
        for (const auto& t : catalog.templates) {
            std::string sections;
            for (const auto& section : t.sections) sections += (sections.empty() ? "" : "、") + section.title;
            std::printf("%s\t%s\t%s\n", t.name.c_str(), sections.c_str(), one_printable_line(t.source.string()).c_str());
        }
        for (const auto& problem : catalog.problems) {
            std::fprintf(stderr, "Skipped the template file %s: %s\n", one_printable_line(problem.file.string()).c_str(),
                         one_printable_line(problem.reason).c_str());
        }
        std::fprintf(stderr, "Your own templates go in %s\n", one_printable_line(llm::user_templates_dir().string()).c_str());
    }});
    struct UseArgs {
        std::string name, project;
    };
    auto use_args = std::make_shared<UseArgs>();
    auto* templates_use = templates->add_subcommand("use", "Choose the template a project's minutes are written in");
    templates_use->add_option("NAME", use_args->name, "Template name ('' for free-form minutes)")->required();
    templates_use->add_option("--project", use_args->project, "The project")->required();
    commands.push_back({templates_use, [use_args] {
        ConfigManager config;
        const std::string project(strip(use_args->project));
        if (project.empty()) throw UsageError("--project: a project name cannot be empty");
        std::string name(strip(use_args->name));
        if (!name.empty()) {
            try {
                name = llm::require_template(llm::load_installed_templates(), name).name;
            } catch (const llm::UnknownTemplateError& e) {
                throw UsageError(one_printable_line(e.what()));
            }
        }
        llm::set_project_template(config, project, name);
        if (const auto problem = config.save_problem()) {
            throw CommandError("the setting was not saved: cannot write " + config.config_path().string() + ": " + *problem);
        }
        if (name.empty()) {
            std::printf("Project %s: free-form minutes.\n", one_printable_line(project).c_str());
        } else {
            std::printf("Project %s: minutes in the template %s.\n", one_printable_line(project).c_str(), name.c_str());
        }
    }});

    auto route_args = std::make_shared<MeetingArgs>();
    auto* route = parent.add_subcommand("route", "The kind of written output the model picks for a stored meeting");
    add_meeting_options(route, *route_args);
    commands.push_back({route, [route_args] {
        ConfigManager config;
        const auto [provider, model, transcript] = meeting_request(config, *route_args);
        llm::IntentRouter router(config);
        const auto result = router.route(transcript, provider, model);
        std::printf("%s %.2f %s\n", llm::strategy_name(result.strategy), result.confidence,
                    without_control_chars(result.reason).c_str());
    }});
}

}  // namespace kesmira::cli
