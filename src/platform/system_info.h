#pragma once
// Facts about the machine. Thread-safe.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kesmira::platform {

// "{system} {release} ({version})", e.g. "Linux 6.1.0 (#1 SMP Debian …)".
std::string os_description();
// The processor architecture as the kernel names it ("x86_64", "aarch64" …).
std::string machine_architecture();
// Total physical memory in bytes, or nothing when it cannot be read.
std::optional<std::uint64_t> total_memory_bytes();
// This process's resident memory (0 when unknown).
std::uint64_t resident_memory_bytes();
// The processor's name as its maker gives it ("Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz"); empty
// when it cannot be read.
std::string cpu_model_name();
// Logical processors.
unsigned logical_cpu_count();
// Physical cores among the processors this process may run on (hyper-threads of one core count
// once); at least 1. Falls back to the logical count where the topology cannot be read.
unsigned physical_core_count();

// The NVIDIA GPUs as the driver's nvidia-smi reports them (the one place that runs it).
struct NvidiaGpu {
    std::string name;
    double memory_mib = 0.0;
};
struct NvidiaReport {
    bool tool_ran = false;          // nvidia-smi exists and exited 0: a driver is installed
    std::vector<NvidiaGpu> gpus;    // the lines it could read, in its order
    std::string problem;            // why it did not run, or what it could not read
};
NvidiaReport query_nvidia_gpus(std::chrono::milliseconds timeout = std::chrono::seconds(2));

// CPU time this process has used, all its threads together, in seconds.
double process_cpu_seconds();
// The processors this process may run on (its affinity mask); at least 1.
unsigned usable_cpu_count();
// CPU time the processors this process may run on have spent busy since boot, in seconds: user,
// system, interrupt and what a hypervisor took for other guests (steal). Nothing when it cannot
// be read.
std::optional<double> usable_cpus_busy_seconds();

// Hands freed heap memory back to the system (after a model is released).
void release_free_memory();

}  // namespace kesmira::platform
