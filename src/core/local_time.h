#pragma once
// Times for people to read. The store keeps UTC ("YYYY-MM-DD HH:MM:SS", as SQLite writes it);
// screens and listings show the user's local time (TZ honoured). Thread-safe.
#include <string>

namespace kesmira {

// The stored UTC time in local time, same format; text that is not such a time comes back as it is.
std::string utc_to_local_text(const std::string& utc_text);

}  // namespace kesmira
