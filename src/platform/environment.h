#pragma once
// Process environment and user folders. All functions are thread-safe for reading; set_env must
// only be called during start-up, before other threads exist.
#include <filesystem>
#include <optional>
#include <string>

namespace kesmira::platform {

// The variable's value, or nothing when it is not set.
std::optional<std::string> get_env(const std::string& name);
// The variable's value when it is set and not empty.
std::optional<std::string> get_env_nonempty(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir();

// True when standard input / output / error are attached to a terminal.
bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();

// The running program's executable (symbolic links resolved); nothing when the system cannot tell.
std::optional<std::filesystem::path> executable_path();
// The folder of the running program's executable (symbolic links resolved); nothing when the
// system cannot tell.
std::optional<std::filesystem::path> executable_dir();

// Whether a window can be shown: a display server is named and, when it is on this machine,
// its socket exists. Why not, when it cannot.
std::optional<std::string> display_problem();

// The system's platform identifier ("Linux" here).
std::string platform_identifier();

}  // namespace kesmira::platform
