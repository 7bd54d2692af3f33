/*
 * Works out the install prefix from the folder a program sits in, judging by folder names alone,
 * and touches the disk only to see whether the wanted entry exists. The one-argument lookup hands
 * the running program's folder to the two-argument one, and private_file uses that lookup as the
 * second of its three choices.
 */
#include "core/install_layout.h"

#include "platform/environment.h"

namespace kesmira {
namespace {

// <prefix>/lib/kesmira, where the window program is installed.
bool in_private_dir(const std::filesystem::path& executable_dir) {
    return executable_dir.parent_path().filename() == "lib" && executable_dir.filename() == "kesmira";
}

}  // namespace

// An absolute `relative` is turned away because joining it would discard the prefix. From
// /opt/k/lib/kesmira, share/kesmira gives /opt/k/share/kesmira.
std::optional<std::filesystem::path> installed_entry(const std::filesystem::path& executable_dir,
                                                     const std::filesystem::path& relative) {
    // Only a program that sits in a bin folder (or our private one) has a prefix; a build tree's
    // src/app has none.
    if (relative.empty() || relative.is_absolute()) return std::nullopt;
    std::filesystem::path prefix;
    if (executable_dir.filename() == INSTALLED_PROGRAM_DIR) {
        prefix = executable_dir.parent_path();
    } else if (in_private_dir(executable_dir)) {
        prefix = executable_dir.parent_path().parent_path();
    } else {
        return std::nullopt;
    }
    const auto entry = prefix / relative;
    std::error_code ec;
    // With an error_code this does not throw; an entry that cannot be examined counts as absent.
    if (!std::filesystem::exists(entry, ec)) return std::nullopt;
    return entry.lexically_normal();
}

std::optional<std::filesystem::path> installed_entry(const std::filesystem::path& relative) {
    const auto dir = platform::executable_dir();
    if (!dir) return std::nullopt;
    return installed_entry(*dir, relative);
}

std::optional<std::filesystem::path> command_line_program_dir() {
    const auto dir = platform::executable_dir();
    if (!dir || !in_private_dir(*dir)) return dir;
    return dir->parent_path().parent_path() / INSTALLED_PROGRAM_DIR;
}

std::filesystem::path private_file(const char* environment_variable, const char* file_name,
                                   const std::filesystem::path& build_tree_file) {
    // The variable's value wins without a check that the file exists.
    if (auto file = platform::get_env_nonempty(environment_variable)) return *file;
    if (auto installed = installed_entry(std::filesystem::path(INSTALLED_LIBRARY_DIR) / file_name)) return *installed;
    return build_tree_file;
}

}  // namespace kesmira
