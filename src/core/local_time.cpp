/*
 * Converts through time_t and the reentrant localtime_r into fixed buffers that strftime fills.
 */
#include "core/local_time.h"

#include <ctime>

namespace kesmira {

std::string utc_to_local_text(const std::string& utc_text) {
    std::tm utc{};
    const char* end = ::strptime(utc_text.c_str(), "%Y-%m-%d %H:%M:%S", &utc);
    // Trailing text counts as a mismatch too: "2024-01-31 23:30:00Z" comes back unchanged.
    if (end == nullptr || *end != '\0') return utc_text;
    // timegm reads the fields as UTC; mktime would take them as local time and cancel the
    // conversion.
    const std::time_t seconds = ::timegm(&utc);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) return utc_text;
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) return utc_text;
    return text;
}

std::string format_local_time(std::chrono::system_clock::time_point moment, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    // strftime returns 0 when the result does not fit, which gives an empty string.
    const size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

}  // namespace kesmira
