/*
 * Turns the argument list into one exit code. The add_* functions hang their subcommands on a
 * CLI11 tree and push the work into one shared vector of Command; parsing only fills the values
 * those closures hold, and the chosen closure runs last. In between come, in this order, the
 * window hand-over, start_up for folders and logging, and the warning about damaged settings, so a
 * command finds all of that done. A command reports failure by throwing, and run maps the
 * exception types to exit codes.
 */
#include "app/cli.h"

#include <algorithm>
#include <cstdio>

#include "app/status_lines.h"
#include "core/config_manager.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/startup.h"
#include "core/text.h"
#include "core/version.h"
#include "platform/environment.h"

namespace kesmira::cli {
namespace {

// Gives back the code it was passed, so a caller can print and leave with a single return.
int fail(int code, const std::string& message) {
    // One line: texts from servers and files may hold line breaks and terminal controls.
    std::string line = without_control_chars(message);
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\t', ' ');
    std::fprintf(stderr, "kesmira: %s\n", line.c_str());
    return code;
}

}  // namespace

int run(int argc, char** argv, const Window& window) {
    CLI::App app{"Kesmira: local meeting transcription, search and AI minutes.\n"
                 "Without a command the desktop window opens.",
                 "kesmira"};
    app.set_version_flag("--version", std::string("kesmira ") + APP_VERSION);
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "Show log lines on standard error");
    // The desktop entry passes the file it was given; from the menu it passes none.
    std::vector<std::string> open_files;
    // Zero or one value is allowed, so a bare --open parses too; the name is tested for being
    // present and not empty before it is used.
    auto* open_option = app.add_option("--open", open_files, "Open the window with this media file picked on the file screen")
                     ->expected(0, 1)
                     ->type_name("FILE");
    app.require_subcommand(0, 1);
    // Lets a subcommand pass options it does not know up to its parent, so -v also works after the
    // command name. CLI11 copies this setting into a subcommand when it is created, so it must be
    // set before the add_* calls.
    app.fallthrough();

    std::vector<Command> commands;
    add_paths_command(app, commands);
    add_config_command(app, commands);
    add_transcribe_command(app, commands);
    CLI::App* models = add_models_command(app, commands);
    add_llm_commands(app, *models, commands);
    add_history_commands(app, commands);
    add_setup_commands(app, commands);
    add_record_commands(app, commands);
    add_glossary_command(app, commands);

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // CLI::Success derives from CLI::ParseError, so it has to be caught first, or --help would
        // end as an error.
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        // One line, like every other error of ours.
        std::string command = "kesmira";
        // Follows the parsed subcommands down to the deepest one, so that the message names the
        // right help: 'kesmira config set' without a VALUE points to 'kesmira config set --help'.
        for (const auto* sub = &app; sub != nullptr;) {
            const CLI::App* next = nullptr;
            for (const auto* child : sub->get_subcommands()) next = child;
            if (next == nullptr) break;
            command += " " + next->get_name();
            sub = next;
        }
        // A text that begins with '-' reads as an option: say how to give it.
        std::string hint;
        for (const char* free_text : {"kesmira search", "kesmira ask", "kesmira llm chat"}) {
            if (command != free_text) continue;
            for (int i = 1; i < argc; ++i) {
                const std::string arg = argv[i];
                if (arg == "--") break;
                // For 'kesmira search -5' the hint ends in 'kesmira search -- -5'. A lone '-',
                // long options and -v are passed over, and the scan stops at a '--'.
                if (arg.size() > 1 && arg[0] == '-' && !arg.starts_with("--") && arg != "-v") {
                    hint = "; to give a text that begins with '-', put -- before it: " + command + " -- " + arg;
                    break;
                }
            }
        }
        return fail(2, std::string(e.what()) + hint + " (see '" + command + " --help')");
    }

    // Points into the vector, which must not grow from here on. Groups such as config and glossary
    // register only their leaves.
    const Command* chosen = nullptr;
    for (const auto& command : commands) {
        if (command.app->parsed()) chosen = &command;
    }
    if (chosen == nullptr && window.hand_over) return window.hand_over(argc, argv);

    LoggerOptions logging;
    const bool debug = platform::get_env("APP_DEBUG") == "1";
    if (chosen != nullptr) {
        // Standard output belongs to the command's data.
        logging.console = verbose || debug ? ConsoleLog::On : ConsoleLog::Off;
    } else {
        logging.console = verbose || debug ? ConsoleLog::On : ConsoleLog::Auto;
    }
    try {
        start_up(logging);
    } catch (const std::exception& e) {
        return fail(1, std::string("cannot prepare the application folders: ") + e.what());
    }

    // A damaged settings file is not replaced silently: say so once per run, before any work.
    if (const auto problem = ConfigManager().load_problem()) {
        std::fprintf(stderr, "kesmira: warning: the settings file %s cannot be read (%s); the default settings are used %s%s\n",
                     app_paths().DEFAULT_CONFIG_PATH.string().c_str(), problem->reason.c_str(),
                     problem->replaceable ? "and the next change of a setting replaces it."
                                          : "and no setting can be saved until it is moved away.",
                     problem->kept_as ? (" Your file was kept as " + problem->kept_as->string() + ".").c_str() : "");
    }

    if (chosen != nullptr && open_option->count() > 0) {
        return fail(2, "--open opens the window and takes no command (see 'kesmira --help')");
    }
    if (chosen == nullptr) {
        if (!window.run) return fail(2, "this build has no desktop window; run 'kesmira --help' for the commands");
        GuiRequest request;
        if (!open_files.empty() && !open_files.front().empty()) {
            // The error_code form reports failure without a filesystem exception, and the name is
            // then kept as typed. With /home/u as the working directory, 'a.wav' becomes
            // '/home/u/a.wav'.
            std::error_code ec;
            const auto absolute = std::filesystem::absolute(open_files.front(), ec);
            request.open_file = ec ? std::filesystem::path(open_files.front()) : absolute;
        }
        return window.run(argc, argv, request);
    }
    try {
        // The handlers below go from special to general because all these types derive from
        // std::exception. CommandError has no handler of its own and ends in the last one with
        // code 1.
        chosen->run();
        return 0;
    } catch (const ExitCode& e) {
        return e.code();
    } catch (const UsageError& e) {
        return fail(2, e.what());
    } catch (const Cancelled&) {
        return fail(130, "cancelled");
    } catch (const std::exception& e) {
        KLOG_ERROR("CLI: {} failed: {}", chosen->app->get_name(), e.what());
        return fail(1, english_error(e.what()));
    }
}

}  // namespace kesmira::cli
