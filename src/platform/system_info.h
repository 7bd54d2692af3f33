#pragma once
// Facts about the machine. Thread-safe.
#include <cstdint>
#include <optional>
#include <string>

namespace kesmira::platform {

// "{system} {release} ({version})", e.g. "Linux 6.1.0 (#1 SMP Debian …)".
std::string os_description();
// Total physical memory in bytes, or nothing when it cannot be read.
std::optional<std::uint64_t> total_memory_bytes();
// Logical processors.
unsigned logical_cpu_count();

}  // namespace kesmira::platform

namespace kesmira::platform {

// Hands freed heap memory back to the system (after a model is released).
void release_free_memory();

}  // namespace kesmira::platform
