/*
 * Describes the machine and this process: system name, memory, processors, NVIDIA cards and CPU
 * time. The answers come from system calls, /proc, /sys and the nvidia-smi tool, and are fetched
 * anew on each call. The processor counts that respect the affinity mask fall back to
 * logical_cpu_count(), which is at least 1, so callers can divide by them. Where no sensible
 * fallback exists, the result is empty, zero or carries a problem text.
 */
#include "platform/system_info.h"

#include <malloc.h>
#include <sched.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace kesmira::platform {

std::string os_description() {
    utsname info{};
    if (::uname(&info) != 0) return "Linux";
    return std::string(info.sysname) + " " + info.release + " (" + info.version + ")";
}

std::string machine_architecture() {
    utsname info{};
    if (::uname(&info) != 0) return "x86_64";
    return info.machine;
}

std::optional<std::uint64_t> total_memory_bytes() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, which would turn into a huge number once cast to unsigned.
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::uint64_t resident_memory_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // The kernel writes this value in kB of 1024 bytes: "VmRSS: 2048 kB" gives 2097152.
            // The stream skips the padding before the number.
            std::istringstream fields(line.substr(6));
            std::uint64_t kib = 0;
            fields >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

unsigned logical_cpu_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

unsigned physical_core_count() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The mask covers the CPUs this thread may run on. The call also fails if the kernel's mask is
    // larger than cpu_set_t.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return logical_cpu_count();
    // A core is a (package, core) pair of the kernel's topology; its hyper-threads share it.
    std::set<std::pair<long, long>> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        const std::string topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        long package = -1;
        long core = -1;
        std::ifstream(topology + "physical_package_id") >> package;
        std::ifstream(topology + "core_id") >> core;
        // A file that cannot be opened leaves its -1 in place. One unknown core would spoil the
        // count, so the allowed CPUs are counted instead, hyper-threads included.
        if (package < 0 || core < 0) {
            const int allowed_count = CPU_COUNT(&allowed);
            return allowed_count > 0 ? static_cast<unsigned>(allowed_count) : logical_cpu_count();
        }
        // The set absorbs repeats: four CPUs with pairs (0,0), (0,1), (0,0), (0,1) make two cores.
        // The package is part of the key because core ids start over in each package.
        cores.emplace(package, core);
    }
    return cores.empty() ? logical_cpu_count() : static_cast<unsigned>(cores.size());
}

// The tool's problems are reported, not thrown. tool_ran with an empty gpus list means that it ran
// but gave no usable line, and problem can be set beside valid entries, since a bad line is
// skipped and the rest still read.
NvidiaReport query_nvidia_gpus(std::chrono::milliseconds timeout) {
    NvidiaReport report;
    const auto result = run_process({"nvidia-smi", "--query-gpu=memory.total,name", "--format=csv,noheader,nounits"},
                                    {.timeout = timeout});
    if (!result.succeeded()) {
        report.problem = !result.started ? "nvidia-smi missing" : result.timed_out ? "nvidia-smi timed out" : "nvidia-smi failed";
        return report;
    }
    report.tool_ran = true;
    std::istringstream lines(result.stdout_text);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (comma == std::string::npos) {
            report.problem = "unexpected output '" + line.substr(0, 200) + "'";
            continue;
        }
        NvidiaGpu gpu;
        char* end = nullptr;
        // strtod stops at the comma: "24576, Card A" gives 24576, and the name is trimmed to "Card
        // A".
        gpu.memory_mib = std::strtod(line.c_str(), &end);
        std::string name = line.substr(comma + 1);
        const auto first = name.find_first_not_of(" \t");
        const auto last = name.find_last_not_of(" \t\r");
        gpu.name = first == std::string::npos ? "" : name.substr(first, last - first + 1);
        // Nothing was converted, so the memory column holds text and the entry is dropped.
        if (end == line.c_str()) {
            report.problem = "unexpected output '" + line.substr(0, 200) + "'";
            continue;
        }
        report.gpus.push_back(std::move(gpu));
    }
    return report;
}


std::string cpu_model_name() {
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        // x86 says "model name", others may say "Model" or "cpu model".
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        // The first matching line wins, so on a machine with several processors only the first one
        // listed is named.
        if (key != "model name" && key != "Model" && key != "cpu model") continue;
        std::string value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        return first == std::string::npos ? std::string() : value.substr(first);
    }
    return {};
}

// Sums the time of all threads, so it can grow faster than the clock on the wall.
double process_cpu_seconds() {
    timespec now{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return 0.0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

unsigned usable_cpu_count() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return logical_cpu_count();
    const int count = CPU_COUNT(&allowed);
    return count > 0 ? static_cast<unsigned>(count) : logical_cpu_count();
}

// A running total since boot, for all processes on the CPUs this thread may use. Load comes from
// the difference between two calls, divided by the time between them and the number of CPUs.
std::optional<double> usable_cpus_busy_seconds() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool masked = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return std::nullopt;
    // Lines "cpuN user nice system idle iowait irq softirq steal guest guest_nice", in clock ticks;
    // guest time is already inside user and nice.
    std::ifstream stat("/proc/stat");
    std::string line;
    unsigned long long busy = 0;
    bool any = false;
    while (std::getline(stat, line)) {
        if (line.rfind("cpu", 0) != 0) continue;
        if (line.size() < 4 || line[3] < '0' || line[3] > '9') continue;  // the machine's sum
        std::istringstream fields(line.substr(3));
        int cpu = -1;
        unsigned long long field[8] = {};
        if (!(fields >> cpu) || cpu < 0) continue;
        bool complete = true;
        // Once one field fails the line stays incomplete and is left out, rather than counted with
        // zeros.
        for (auto& value : field) complete = complete && static_cast<bool>(fields >> value);
        if (!complete) continue;
        // If the mask could not be read, all CPUs are counted.
        if (masked && (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))) continue;
        // Fields 3 and 4, idle and iowait, are left out. With 100 ticks a second, "cpu0 500 0 250
        // 9000 40 5 5 0" adds 760 ticks, or 7.6 seconds.
        busy += field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
        any = true;
    }
    if (!any) return std::nullopt;
    return static_cast<double>(busy) / static_cast<double>(ticks_per_second);
}

// Hands free heap pages back to the kernel, which glibc may otherwise keep for later allocations.
void release_free_memory() { ::malloc_trim(0); }

}  // namespace kesmira::platform
