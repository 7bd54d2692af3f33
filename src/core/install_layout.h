#pragma once
// Where an installed program finds what it ships. The program lives in <prefix>/bin; its data in
// <prefix>/share/kesmira and its private libraries and programs (the desktop window) in
// <prefix>/lib/kesmira. Those folders are
// read, never written: user data lives only in the application folders (core/paths.h).
// Thread-safe.
#include <filesystem>
#include <optional>

namespace kesmira {

// Relative to the prefix; the install rules use the same folders.
inline constexpr const char* INSTALLED_DATA_DIR = "share/kesmira";
inline constexpr const char* INSTALLED_LIBRARY_DIR = "lib/kesmira";
inline constexpr const char* INSTALLED_PROGRAM_DIR = "bin";

// <prefix>/<relative> of a program in `executable_dir` (<prefix>/bin or <prefix>/lib/kesmira),
// when that entry exists.
std::optional<std::filesystem::path> installed_entry(const std::filesystem::path& executable_dir,
                                                     const std::filesystem::path& relative);
// The same for the running program; nothing when it is not run from an installed prefix (the
// build tree, for example) or the system cannot tell where it is.
std::optional<std::filesystem::path> installed_entry(const std::filesystem::path& relative);

// The folder of the command-line program: the running program's own folder, except for the
// window program installed in <prefix>/lib/kesmira, whose command-line program is in <prefix>/bin.
std::optional<std::filesystem::path> command_line_program_dir();

// Where a plug-in or program of ours that does not sit on PATH is taken from:
// $<environment_variable> when set, else the installed program's private folder, else
// `build_tree_file` (where the build left it).
std::filesystem::path private_file(const char* environment_variable, const char* file_name,
                                   const std::filesystem::path& build_tree_file);

}  // namespace kesmira
