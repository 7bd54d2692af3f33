/*
 * Turns memory sizes, core count and a kept speed measurement into a choice of Whisper model for
 * files and one for live recording, then words that choice for people. advise gathers a
 * MachineFacts and recommend decides: recommend_for sets the memory-only answer, and measured
 * factors or, without a GPU, the core table then replace it. The resulting Recommendation carries
 * its factors along, so the text functions work from it without measuring again. In those
 * functions a model missing from the factor maps means "not measured", not "fast" or "slow".
 */
#include "setup/resource_advisor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/logging.h"
#include "platform/system_info.h"
#include "setup/engine_speed_cache.h"
#include "speech/engine_speed.h"
#include "speech/imported_whisper_models.h"
#include "speech/whisper_engine.h"

namespace kesmira::setup {
namespace {

// Rounds to the nearest tenth, so 15.87 becomes 15.9. The thresholds below are compared with this
// rounded figure, not with the exact byte count.
double one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

// Descending requirement; equal requirements keep table order.
std::string pick(const std::vector<ResourceAdvisor::Requirement>& table, double available, double margin) {
    // Sorts a copy, because the tables are shared statics in a fixed order. Stability settles
    // ties: with 5.0 GB of graphics memory both 4.5 GB rows fit with the 0.5 margin, and large-v3
    // wins because its row comes before large-v3-turbo.
    std::vector<ResourceAdvisor::Requirement> ordered = table;
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.gb > b.gb; });
    for (const auto& entry : ordered) {
        // The tiny tolerance keeps floating-point error from rejecting a model whose need exactly
        // equals what is available.
        if (entry.gb + margin <= available + 1e-9) return entry.model;
    }
    // Reached when not even the smallest row fits, so callers get a usable model name instead of
    // an empty string.
    return "tiny";
}

// A linear lookup by name. A model without a row gets a requirement no machine meets, so the fits
// test in recommend rejects it.
double requirement_of(const std::vector<ResourceAdvisor::Requirement>& table, const std::string& model) {
    for (const auto& entry : table) {
        if (entry.model == model) return entry.gb;
    }
    return 1e9;
}

// The model's place in ADVISED_MODELS (larger is more accurate); -1 for others.
int rank_of(const std::string& model) {
    const auto& models = ResourceAdvisor::ADVISED_MODELS();
    const auto found = std::find(models.begin(), models.end(), model);
    // Because -1 is below every real rank, a name outside the list would pass a "no larger than"
    // test; recommend only ranks names that come from ADVISED_MODELS or CORE_FALLBACK.
    return found == models.end() ? -1 : static_cast<int>(found - models.begin());
}

}  // namespace

const std::vector<ResourceAdvisor::Requirement>& ResourceAdvisor::GPU_WHISPER_REQUIREMENTS() {
    // large-v3-turbo runs large-v3's whole encoder, whose work buffers dominate a GPU's share;
    // its smaller decoder saves little there.
    static const std::vector<Requirement> table{{"tiny", 0.5},   {"base", 0.5},     {"small", 1.0},
                                                {"medium", 2.5}, {"large-v3", 4.5}, {"large-v3-turbo", 4.5}};
    return table;
}

const std::vector<ResourceAdvisor::Requirement>& ResourceAdvisor::CPU_WHISPER_RAM_ESTIMATES() {
    // large-v3-turbo: its 8-bit file is about 0.9 GB against large-v3's 1.1 GB, and its four
    // decoder layers keep a fraction of the 32 layers' attention caches.
    static const std::vector<Requirement> table{{"tiny", 1.5},   {"base", 2.0},     {"small", 3.0},
                                                {"medium", 5.0}, {"large-v3", 7.0}, {"large-v3-turbo", 6.0}};
    return table;
}

// The order carries meaning: rank_of uses the position as size, and recommend keeps the last
// acceptable entry. A new model must go in at its place by accuracy, and needs a row in both
// memory tables or it will not be seen to fit.
const std::vector<std::string>& ResourceAdvisor::ADVISED_MODELS() {
    static const std::vector<std::string> models{"tiny", "base", "small", "medium", "large-v3-turbo", "large-v3"};
    return models;
}

const std::vector<ResourceAdvisor::CoreFallback>& ResourceAdvisor::CORE_FALLBACK() {
    // From published CPU figures: small decodes at about 0.16x real time on 8 threads of a recent
    // desktop processor and scales roughly with cores; large's encoder is about 7x small's.
    static const std::vector<CoreFallback> table{
        {2, "base", "small"},
        {5, "small", "small"},
        {11, "small", "medium"},
        {~0u, "medium", "large-v3-turbo"},
    };
    return table;
}

std::pair<double, double> ResourceAdvisor::get_system_specs() {
    // An unknown memory size becomes 0.0, which leads to "tiny" on the CPU path rather than to an
    // error.
    const double ram = one_decimal(static_cast<double>(platform::total_memory_bytes().value_or(0)) / 1073741824.0);
    // Graphics memory counts only where the speech engine has a GPU device to use: a card its
    // backends cannot reach leaves Whisper on the processor.
    const speech::EngineDevice* gpu = nullptr;
    // Held in a local for the whole function, since gpu points into its device list.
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
        // A graphics figure of 0.0 is the signal that sends recommend down the CPU path, so the
        // driver query below is skipped as well.
        return {ram, 0.0};
    }
    // The driver's own tool knows an NVIDIA card's memory best; other GPUs report it themselves.
    const auto report = platform::query_nvidia_gpus(std::chrono::seconds(2));
    // Both conditions are needed: the tool may run and list nothing, and front() requires a
    // non-empty list. Dividing MiB by 1024 gives GB as used here, so 8188 MiB is 7.996 and rounds
    // to 8.0.
    if (report.tool_ran && !report.gpus.empty()) return {ram, one_decimal(report.gpus.front().memory_mib / 1024.0)};
    return {ram, one_decimal(static_cast<double>(gpu->memory_total) / 1073741824.0)};
}

// The 0.5 GB margin must match the one in recommend's fits test, or the two would disagree on the
// memory ceiling. With it, small needs 1.5 GB and medium 3.0 GB.
std::string ResourceAdvisor::_pick_whisper_gpu(double vram_gb) { return pick(GPU_WHISPER_REQUIREMENTS(), vram_gb, 0.5); }

// Takes the headroom off first, so the table is compared with what is left: 16 GB leaves 8.0 and
// gives large-v3, 14 GB leaves 6.0 and gives large-v3-turbo, and 8 GB or less gives tiny.
std::string ResourceAdvisor::_pick_whisper_cpu(double ram_gb) {
    const double available = ram_gb - CPU_HEADROOM;
    if (available <= 0) return "tiny";
    return pick(CPU_WHISPER_RAM_ESTIMATES(), available, 0.0);
}

// Judges by memory alone and uses one model for both files and live. The factor maps stay empty,
// which later marks the result as unmeasured. With a GPU and no measurement, recommend returns
// this choice unchanged.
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
    result.whisper_live = result.whisper;
    return result;
}

Recommendation ResourceAdvisor::recommend(const MachineFacts& facts) {
    // The memory ceiling first: it says which models may be chosen at all.
    Recommendation result = recommend_for(facts.ram_gb, facts.vram_gb);
    const bool gpu = facts.vram_gb > 0;
    // Asks of one model what pick asks of a whole table, with the same margins. It is needed
    // because a speed limit may rule out the model pick would choose, and a smaller one must then
    // be tested for memory too.
    const auto fits = [&](const std::string& model) {
        if (model == "tiny") return true;  // the last resort runs anywhere
        if (gpu) return requirement_of(GPU_WHISPER_REQUIREMENTS(), model) + 0.5 <= facts.vram_gb + 1e-9;
        return requirement_of(CPU_WHISPER_RAM_ESTIMATES(), model) <= facts.ram_gb - CPU_HEADROOM + 1e-9;
    };
    // The largest model that fits and is no larger than `wanted` (a rank), or whose factor is at
    // most `max_factor`.
    const auto largest = [&](auto&& acceptable) {
        // Starting from tiny means there is an answer even when no model is acceptable. That
        // answer can itself be too slow, which no_model_keeps_up_live later detects from its
        // factor.
        std::string chosen = "tiny";
        // Runs from smallest to largest and overwrites, so the last match wins. It does not stop
        // at the first failure: a model that is too big or too slow does not hide a later one that
        // passes.
        for (const auto& model : ADVISED_MODELS()) {
            if (fits(model) && acceptable(model)) chosen = model;
        }
        return chosen;
    };
    if (!facts.factors.empty()) {
        // Builds a test for one factor map and one limit. The map is captured by reference and
        // must outlive the returned lambda; here each is used up within its own call to largest. A
        // model without a factor fails the test.
        const auto fast_enough = [](const std::map<std::string, double>& factors, double max_factor) {
            return [&factors, max_factor](const std::string& model) {
                const auto found = factors.find(model);
                return found != factors.end() && found->second <= max_factor;
            };
        };
        // Both branches are members of facts, so this binds a reference without copying.
        const auto& live = facts.live_factors.empty() ? facts.factors : facts.live_factors;
        // Example on the CPU with 16 GB: if small has a file factor of 0.6 and a live factor of
        // 0.8, base has 0.2 and 0.3, and larger models exceed 1.0, files get small and live gets
        // base.
        result.whisper = largest(fast_enough(facts.factors, FILE_MAX_FACTOR));
        result.whisper_live = largest(fast_enough(live, LIVE_MAX_FACTOR));
        result.factors = facts.factors;
        result.live_factors = live;
        KLOG_INFO("ResourceAdvisor: Measured speed -> files: {}, live: {} (memory ceiling {})", result.whisper,
                  result.whisper_live, gpu ? _pick_whisper_gpu(facts.vram_gb) : _pick_whisper_cpu(facts.ram_gb));
    } else if (!gpu) {
        // No measurement: the number of cores stands in for the speed. (With a GPU the cores say
        // nothing about it; the graphics memory alone decides, as it always has.)
        const auto& table = CORE_FALLBACK();
        // Relies on the table's catch-all last row: the iterator is dereferenced below without an
        // end check.
        const auto row = std::find_if(table.begin(), table.end(),
                                      [&](const CoreFallback& r) { return facts.physical_cores <= r.max_cores; });
        const auto no_larger_than = [](const char* wanted) {
            return [rank = rank_of(wanted)](const std::string& model) { return rank_of(model) <= rank; };
        };
        // Memory can still lower the table's wish. With 8 cores the row asks for medium for files;
        // 16 GB leaves 8.0 and medium's 5.0 fits, but 12 GB leaves 4.0, so files get small.
        result.whisper = largest(no_larger_than(row->files));
        result.whisper_live = largest(no_larger_than(row->live));
        KLOG_INFO("ResourceAdvisor: Speed not measured -> by {} cores, files: {}, live: {}", facts.physical_cores,
                  result.whisper, result.whisper_live);
    }
    // Rebuilt because the files model may differ from the one recommend_for wrote into the tier.
    result.tier = std::string(gpu ? "GPU (" : "CPU (") + result.whisper + ")";
    return result;
}

Recommendation ResourceAdvisor::get_best_match(const std::filesystem::path& whisper_cache_dir) {
    const auto [ram, vram] = get_system_specs();
    KLOG_INFO("ResourceAdvisor: Detected specs -> RAM: {:.1f}GB, VRAM: {:.1f}GB", ram, vram);
    return advise(ram, vram, whisper_cache_dir);
}

Recommendation ResourceAdvisor::advise(double ram_gb, double vram_gb, const std::filesystem::path& whisper_cache_dir) {
    MachineFacts facts;
    facts.ram_gb = ram_gb;
    facts.vram_gb = vram_gb;
    facts.physical_cores = platform::physical_core_count();
    // The measurement is looked up under the current test key. If none is found both maps stay
    // empty, and recommend falls back to cores or graphics memory.
    if (const auto speed = EngineSpeedCache().load(current_speed_test_key())) {
        facts.factors = predicted_factors(*speed, whisper_cache_dir);
        facts.live_factors = predicted_live_factors(*speed, whisper_cache_dir);
    }
    return recommend(facts);
}

// A factor is processing time divided by audio time, so 0.67 gives 40.2, rounded to 40 minutes. A
// factor of 0.005 would round to 0 and is raised to 1.
int minutes_per_hour(double factor) { return std::max(1, static_cast<int>(std::lround(factor * 60.0))); }

std::optional<double> no_model_keeps_up_live(const Recommendation& r) {
    const auto& live = r.live_factors.empty() ? r.factors : r.live_factors;
    const auto found = live.find(r.whisper_live);
    // Testing the advised live model is enough, since recommend picks one above the limit only
    // when nothing else passed. If that model is at 0.8, 0.8 is returned; at 0.3, or without a
    // factor, nothing is.
    if (found == live.end() || found->second <= ResourceAdvisor::LIVE_MAX_FACTOR) return std::nullopt;
    return found->second;
}

std::string live_advice_when_nothing_keeps_up() {
    return "no Whisper model keeps up with live recording on this machine: record first and transcribe the "
           "recording as a file afterwards, close programs that keep the processor busy, or use a machine whose "
           "graphics card the engine can use; then measure again with `kesmira doctor --measure`";
}

namespace {

std::string two_digits(double factor) {
    char figure[32];
    // Two significant digits, not two decimals: 0.567 prints as 0.57 and 1.38 as 1.4.
    std::snprintf(figure, sizeof figure, "%.2g", factor);
    return figure;
}

}  // namespace

std::string speed_summary(const Recommendation& r) {
    const auto found = r.factors.find(r.whisper);
    if (found == r.factors.end()) {
        // The core count is read from the platform again because a Recommendation does not carry
        // it.
        return "not measured; by " + std::to_string(platform::physical_core_count()) + " cores: " + r.whisper +
               " for files, " + r.whisper_live + " for live";
    }
    std::string live = r.whisper_live;
    if (const auto factor = no_model_keeps_up_live(r)) {
        live = "no model keeps up (" + r.whisper_live + " needs " + two_digits(*factor) + "x the audio's time, live " +
               "needs at most " + two_digits(ResourceAdvisor::LIVE_MAX_FACTOR) + "x)";
    }
    return "a 1-hour meeting takes about " + std::to_string(minutes_per_hour(found->second)) + " minutes with " +
           r.whisper + "; live: " + live;
}

// Chooses between the two status codes by the same test as speed_summary: whether the files model
// has a factor. The live model is passed on as advised, even when its factor is above the live
// limit.
StatusReport speed_status(const Recommendation& r) {
    const auto found = r.factors.find(r.whisper);
    if (found == r.factors.end()) {
        return make_status(StatusCode::SpeedGuessed)
            .with("cores", std::to_string(platform::physical_core_count()))
            .with("file_model", r.whisper)
            .with("live_model", r.whisper_live);
    }
    return make_status(StatusCode::SpeedMeasured)
        .with("minutes", std::to_string(minutes_per_hour(found->second)))
        .with("file_model", r.whisper)
        .with("live_model", r.whisper_live);
}

std::string speed_summary_ja(const Recommendation& r) {
    const auto found = r.factors.find(r.whisper);
    if (found == r.factors.end()) {
        return "速度は未測定です（コア数から: ファイルは " + r.whisper + "、ライブ録音は " + r.whisper_live + "）";
    }
    const std::string head =
        "1時間の会議の文字起こしは " + r.whisper + " で約" + std::to_string(minutes_per_hour(found->second)) + "分。";
    // Replaces the live advice altogether, so that a model which cannot keep up is not presented
    // as a recommendation.
    if (no_model_keeps_up_live(r)) return head + "ライブ録音に追いつくモデルはありません";
    return head + "ライブ録音には " + r.whisper_live;
}

namespace {

std::string ratio_text(double factor, int decimals) {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.*f", decimals, factor);
    return ratio;
}

// What live recording with `model` is like on this machine, as a sentence; nothing unmeasured.
std::optional<std::string> live_sentence(const Recommendation& r, const std::string& model) {
    const auto& live = r.live_factors.empty() ? r.factors : r.live_factors;
    const auto found = live.find(model);
    if (found == live.end()) return std::nullopt;
    const double factor = found->second;
    // Three bands, tested from the slowest down: above 1.0 the text falls steadily behind, above
    // 0.5 up to 1.0 it keeps pace with little to spare, and at 0.5 or less there is room.
    if (factor > 1.0) {
        return "ライブ録音では話す速さに追いつかず（話した時間の約" + ratio_text(factor, 1) + "倍かかります）、文字が遅れていきます。";
    }
    if (factor > ResourceAdvisor::LIVE_MAX_FACTOR) {
        // Two decimals here, because with one a factor of 0.96 would read as 1.0 and hide that it
        // is still below real time.
        return "ライブ録音では話した時間の約" + ratio_text(factor, 2) +
               "倍かかり余裕が少ないため、長く話すと文字が遅れることがあります。";
    }
    return std::string("ライブ録音でも話す速さに余裕をもって追いつきます。");
}

}  // namespace

std::string speed_advice_ja(const Recommendation& r, const std::string& chosen) {
    const auto chosen_factor = r.factors.find(chosen);
    const auto advised_factor = r.factors.find(r.whisper);
    // Checked before anything else: the sentence on the advised model's minutes further down
    // dereferences this iterator.
    if (advised_factor == r.factors.end()) {
        return "このPCでの速さはまだ測っていません。コア数からのおすすめは、ファイルの文字起こしには " + r.whisper +
               "、ライブ録音には " + r.whisper_live + " です。";
    }
    std::string text;
    // The chosen model can lack a factor while the advised one has it, for example when no
    // prediction could be made for it. Only the first sentence changes then; the advice for files
    // and live still follows.
    if (chosen_factor == r.factors.end()) {
        text = "いま選んでいる " + chosen + " の速さはまだ測っていません。";
    } else {
        text = "いま選んでいる " + chosen + " では、1時間の会議の文字起こしに約" +
               std::to_string(minutes_per_hour(chosen_factor->second)) + "分かかります。";
        if (const auto live = live_sentence(r, chosen)) text += *live;
    }
    if (chosen == r.whisper) {
        text += "ファイルにはこのモデルがおすすめです。";
    } else {
        text += "ファイルには " + r.whisper + "（約" + std::to_string(minutes_per_hour(advised_factor->second)) +
                "分）がおすすめです。";
    }
    text += chosen == r.whisper_live ? std::string("ライブ録音にもこのモデルがおすすめです。")
                                     : "ライブ録音には " + r.whisper_live + " がおすすめです。";
    return text;
}

std::optional<std::string> live_lag_warning(const Recommendation& r, const std::string& model) {
    // Comes before any look at the given model: when even the advised live model is too slow,
    // recommending it as the way out would mislead.
    if (const auto fastest = no_model_keeps_up_live(r)) {
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.1f", *fastest);
        return "⚠️ このPCではライブ録音の文字起こしに追いつくモデルがありません（最も速い " + r.whisper_live +
               " でも話した時間の約" + ratio +
               "倍かかります）。録音だけして、あとで「文字起こし」画面から録音ファイルを文字起こしするか、ほかの重いアプリを終了してください";
    }
    const auto& live = r.live_factors.empty() ? r.factors : r.live_factors;
    const auto found = live.find(model);
    if (found == live.end() || found->second <= ResourceAdvisor::LIVE_MAX_FACTOR) return std::nullopt;
    const double factor = found->second;
    if (factor <= 1.0) {
        return "⚠️ このPCでは " + model + " の文字起こしに話した時間の約" + ratio_text(factor, 2) +
               "倍かかり、余裕がありません。長く話すと文字が遅れることがあります。ライブ録音には " + r.whisper_live +
               " がおすすめです";
    }
    const std::string ratio = ratio_text(factor, 1);
    // The lag is the excess over real time across ten minutes: at 1.6 it is 0.6 times 10, so 6
    // minutes. At 1.03 it rounds to 0 and is raised to 1, so the warning does not announce a delay
    // of zero.
    return "⚠️ このPCでは " + model + " の文字起こしが話す速さに追いつきません（話した時間の約" + ratio +
           "倍かかります）。10分話すと文字が約" + std::to_string(std::max(1L, std::lround((factor - 1.0) * 10.0))) +
           "分遅れます。ライブ録音には " + r.whisper_live + " がおすすめです";
}

std::map<std::string, double> predicted_factors(const speech::EngineSpeed& speed, const std::filesystem::path& whisper_cache_dir) {
    std::map<std::string, double> factors;
    for (const auto& model : ResourceAdvisor::ADVISED_MODELS()) {
        // A model without a prediction is left out rather than stored as zero, which would pass
        // every speed limit.
        if (const auto factor = speech::predicted_real_time_factor(speed, model)) factors[model] = *factor;
    }
    if (!whisper_cache_dir.empty()) {
        const speech::ImportedWhisperModels imported(whisper_cache_dir);
        for (const auto& [name, size] : imported.list()) {
            if (factors.count(name) != 0) continue;  // a size imported as its fallback: the same shape
            // An imported model whose shape is not available gets no entry and so counts as
            // unmeasured. Those that get one can be described and warned about by name, while
            // recommend still chooses from ADVISED_MODELS.
            if (const auto shape = imported.shape_of(name)) factors[name] = speech::predicted_real_time_factor(speed, *shape);
        }
    }
    return factors;
}

std::map<std::string, double> predicted_live_factors(const speech::EngineSpeed& speed, const std::filesystem::path& whisper_cache_dir) {
    auto factors = predicted_factors(speed, whisper_cache_dir);
    // Scales every entry in place, imported models included. With a live_scale of 1.25, a factor
    // of 0.44 becomes 0.55 and the model drops out of the live choice.
    for (auto& [model, factor] : factors) factor *= speed.live_scale;
    return factors;
}

}  // namespace kesmira::setup
