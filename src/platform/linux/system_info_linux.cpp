#include "platform/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <thread>

namespace kesmira::platform {

std::string os_description() {
    utsname info{};
    if (::uname(&info) != 0) return "Linux";
    return std::string(info.sysname) + " " + info.release + " (" + info.version + ")";
}

std::optional<std::uint64_t> total_memory_bytes() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

unsigned logical_cpu_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace kesmira::platform

#include <malloc.h>

namespace kesmira::platform {

void release_free_memory() { ::malloc_trim(0); }

}  // namespace kesmira::platform
