/*
 * Runs `pactl info` and picks three values out of its output; a run that cannot start or fails is
 * reported in `problem`, with `reachable` left false.
 */
#include "platform/audio_server.h"

#include <sstream>

#include "platform/process.h"

namespace kesmira::platform {

AudioServerReport query_audio_server() {
    AudioServerReport report;
    // The C locale keeps the labels in English, as they are compared literally below.
    const auto result = run_process({"pactl", "info"}, {.timeout = std::chrono::seconds(3), .environment = {{"LC_ALL", "C"}}});
    if (!result.started) {
        report.problem = "pactl is not installed";
        return report;
    }
    if (!result.succeeded()) {
        std::string said = result.stderr_text.substr(0, result.stderr_text.find('\n'));
        report.problem = said.empty() ? "no sound server answered" : said;
        return report;
    }
    std::istringstream lines(result.stdout_text);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        // Splits at the first ": " only, so "Server Name: a: b" gives the value "a: b".
        const std::string value = line.substr(colon + 2);
        if (key == "Server Name") report.server_name = value;
        if (key == "Default Sink") report.default_sink = value;
        if (key == "Default Source") report.default_source = value;
    }
    report.reachable = true;
    return report;
}

}  // namespace kesmira::platform
