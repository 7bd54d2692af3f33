/*
 * Answers questions about the user, the program and its terminal from environment variables, the
 * password database and /proc. Lookups build on get_env; get_env_nonempty treats an empty value as
 * unset, which home_dir and display_problem rely on. An empty optional means no answer, except
 * from display_problem, where it means that no obstacle was found.
 */
#include "platform/environment.h"

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kesmira::platform {

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, because a later setenv may invalidate the pointer from getenv.
    return std::string(value);
}

std::optional<std::string> get_env_nonempty(const std::string& name) {
    auto value = get_env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::filesystem::path home_dir() {
    if (auto home = get_env_nonempty("HOME")) return *home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no size to suggest; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A user without an entry gives return code 0 and a null result, so both are checked. The
    // strings of the entry live in `buffer`.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return std::filesystem::current_path();
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

std::optional<std::filesystem::path> executable_dir() {
    const auto exe = executable_path();
    if (!exe) return std::nullopt;
    return exe->parent_path();
}

std::optional<std::string> display_problem() {
    if (get_env_nonempty("QT_QPA_PLATFORM")) return std::nullopt;  // chosen explicitly (offscreen, vnc …)
    // A relative name is looked up in the runtime folder: "wayland-0" with /run/user/1000 becomes
    // /run/user/1000/wayland-0. A missing socket is not final, as X is tried next.
    if (const auto wayland = get_env_nonempty("WAYLAND_DISPLAY")) {
        const std::filesystem::path socket =
            wayland->starts_with('/') ? std::filesystem::path(*wayland)
                                      : std::filesystem::path(get_env("XDG_RUNTIME_DIR").value_or("")) / *wayland;
        std::error_code ec;
        if (std::filesystem::exists(socket, ec)) return std::nullopt;
    }
    const auto display = get_env_nonempty("DISPLAY");
    if (!display) return "no display is available (DISPLAY and WAYLAND_DISPLAY are not set)";
    // ":N" and "unix:N" are served through a socket of this machine; other hosts are not checked.
    const auto colon = display->find(':');
    const std::string host = colon == std::string::npos ? "" : display->substr(0, colon);
    if (colon != std::string::npos && (host.empty() || host == "unix")) {
        std::string number = display->substr(colon + 1);
        // Drops the screen number: ":0.1" leaves "0", whose socket is /tmp/.X11-unix/X0.
        number = number.substr(0, number.find('.'));
        std::error_code ec;
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + number, ec)) {
            return "no display is available (no X server answers on DISPLAY=" + *display + ")";
        }
    }
    return std::nullopt;
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string platform_identifier() { return "Linux"; }

}  // namespace kesmira::platform
