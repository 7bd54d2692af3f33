#include "setup/resource_advisor.h"

#include <algorithm>
#include <cmath>

#include "core/logging.h"
#include "platform/system_info.h"
#include "speech/whisper_engine.h"

namespace kesmira::setup {
namespace {

double one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

// Descending requirement; equal requirements keep table order.
std::string pick(const std::vector<ResourceAdvisor::Requirement>& table, double available, double margin) {
    std::vector<ResourceAdvisor::Requirement> ordered = table;
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.gb > b.gb; });
    for (const auto& entry : ordered) {
        if (entry.gb + margin <= available + 1e-9) return entry.model;
    }
    return "tiny";
}

}  // namespace

const std::vector<ResourceAdvisor::Requirement>& ResourceAdvisor::GPU_WHISPER_REQUIREMENTS() {
    static const std::vector<Requirement> table{
        {"tiny", 0.5}, {"base", 0.5}, {"small", 1.0}, {"medium", 2.5}, {"large-v3", 4.5}};
    return table;
}

const std::vector<ResourceAdvisor::Requirement>& ResourceAdvisor::CPU_WHISPER_RAM_ESTIMATES() {
    static const std::vector<Requirement> table{
        {"tiny", 1.5}, {"base", 2.0}, {"small", 3.0}, {"medium", 5.0}, {"large-v3", 7.0}};
    return table;
}

std::pair<double, double> ResourceAdvisor::get_system_specs() {
    const double ram = one_decimal(static_cast<double>(platform::total_memory_bytes().value_or(0)) / 1073741824.0);
    // Graphics memory counts only where the speech engine has a GPU device to use: a card its
    // backends cannot reach leaves Whisper on the processor.
    const speech::EngineDevice* gpu = nullptr;
    const auto hardware = speech::engine_hardware();
    for (const auto& device : hardware.devices) {
        if (device.gpu) {
            gpu = &device;
            break;
        }
    }
    if (gpu == nullptr) {
        KLOG_WARNING(
            "ResourceAdvisor: Failed to detect VRAM, defaulting to 0: no GPU device the speech engine can use");
        return {ram, 0.0};
    }
    // The driver's own tool knows an NVIDIA card's memory best; other GPUs report it themselves.
    const auto report = platform::query_nvidia_gpus(std::chrono::seconds(2));
    if (report.tool_ran && !report.gpus.empty()) return {ram, one_decimal(report.gpus.front().memory_mib / 1024.0)};
    return {ram, one_decimal(static_cast<double>(gpu->memory_total) / 1073741824.0)};
}

std::string ResourceAdvisor::_pick_whisper_gpu(double vram_gb) { return pick(GPU_WHISPER_REQUIREMENTS(), vram_gb, 0.5); }

std::string ResourceAdvisor::_pick_whisper_cpu(double ram_gb) {
    const double available = ram_gb - CPU_HEADROOM;
    if (available <= 0) return "tiny";
    return pick(CPU_WHISPER_RAM_ESTIMATES(), available, 0.0);
}

Recommendation ResourceAdvisor::recommend_for(double ram, double vram) {
    Recommendation result;
    result.ram = ram;
    result.vram = vram;
    result.ollama = OLLAMA_MODEL;
    if (vram > 0) {
        result.whisper = _pick_whisper_gpu(vram);
        result.tier = "GPU (" + result.whisper + ")";
        KLOG_INFO("ResourceAdvisor: GPU mode -> VRAM {:.1f}GB, Whisper: {}", vram, result.whisper);
    } else {
        result.whisper = _pick_whisper_cpu(ram);
        result.tier = "CPU (" + result.whisper + ")";
        KLOG_INFO("ResourceAdvisor: CPU mode -> RAM {:.1f}GB (headroom {:.1f}GB), Whisper: {}", ram, CPU_HEADROOM,
                  result.whisper);
    }
    return result;
}

Recommendation ResourceAdvisor::get_best_match() {
    const auto [ram, vram] = get_system_specs();
    KLOG_INFO("ResourceAdvisor: Detected specs -> RAM: {:.1f}GB, VRAM: {:.1f}GB", ram, vram);
    return recommend_for(ram, vram);
}

}  // namespace kesmira::setup
