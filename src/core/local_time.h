#pragma once
// Times for people to read. The store keeps UTC ("YYYY-MM-DD HH:MM:SS", as SQLite writes it);
// screens and listings show the user's local time (TZ honoured). Thread-safe.
#include <chrono>
#include <string>

namespace kesmira {

// The stored UTC time in local time, same format; text that is not such a time comes back as it is.
std::string utc_to_local_text(const std::string& utc_text);

// A moment in local time, in strftime's `format` (at most 63 characters of result).
std::string format_local_time(std::chrono::system_clock::time_point moment, const char* format);

}  // namespace kesmira
