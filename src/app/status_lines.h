#pragma once
// The services publish their stages as the window's Japanese status texts; a terminal user reads
// English. This is the one place that maps one to the other.
#include <optional>
#include <string>

namespace kesmira::cli {

// The English line for a service status text; nothing for a status that needs no line of its own
// (a failure, which the command reports as its error). A status not known here is shown as it
// is, without control characters.
std::optional<std::string> status_line(const std::string& status);

// Prints status_line(status), if any, on standard error.
void print_status(const std::string& status);

// An error message in English: the services' texts meant for the window (a model that is not
// installed, too little memory, a crowded cloud service) are replaced by what a terminal user
// can do; anything else is returned unchanged.
std::string english_error(const std::string& message);

}  // namespace kesmira::cli
