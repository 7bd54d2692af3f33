#pragma once
// The command line: subcommands run headless after start-up; no subcommand opens the window.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesmira::cli {

// A failure the user caused by what they typed: exit code 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command whose work failed: exit code 1.
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user interrupted the command (Ctrl-C): exit code 130.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("cancelled") {}
};

// Ends a command with this exit code and no message (the command has said what it had to).
class ExitCode : public std::runtime_error {
public:
    explicit ExitCode(int code) : std::runtime_error("exit " + std::to_string(code)), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// Registers a subcommand on `parent` and returns the work to run once it is chosen.
using CommandRunner = std::function<void()>;
struct Command {
    CLI::App* app = nullptr;
    CommandRunner run;
};

void add_paths_command(CLI::App& parent, std::vector<Command>& commands);
void add_config_command(CLI::App& parent, std::vector<Command>& commands);
void add_transcribe_command(CLI::App& parent, std::vector<Command>& commands);
// Returns the "models" group so other commands can add their own listings to it.
CLI::App* add_models_command(CLI::App& parent, std::vector<Command>& commands);
void add_llm_commands(CLI::App& parent, CLI::App& models, std::vector<Command>& commands);
void add_history_commands(CLI::App& parent, std::vector<Command>& commands);
void add_setup_commands(CLI::App& parent, std::vector<Command>& commands);
void add_record_commands(CLI::App& parent, std::vector<Command>& commands);
void add_glossary_command(CLI::App& parent, std::vector<Command>& commands);

// What the window is asked to do at start.
struct GuiRequest {
    std::optional<std::filesystem::path> open_file;  // --open FILE: pick it on the file screen
};

// What happens when no subcommand is given. Either may be empty; with neither, the build has no
// window.
struct Window {
    // Hands the whole command line to the window program as soon as it is parsed, before anything
    // starts; returns (an exit code) only when that fails.
    std::function<int(int, char**)> hand_over;
    // Runs the window in this process, after start-up (folders, logging).
    std::function<int(int, char**, const GuiRequest&)> run;
};

// Parses and runs. Returns the process exit code.
int run(int argc, char** argv, const Window& window);

}  // namespace kesmira::cli
