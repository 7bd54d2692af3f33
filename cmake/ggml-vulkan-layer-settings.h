// Lets ggml's Vulkan backend compile against Vulkan headers older than 1.3.272 (Debian 12 has
// 1.3.239). The backend always builds a VkLayerSettingsCreateInfoEXT for the validation layer,
// which it only asks for in a build with GGML_VULKAN_VALIDATE; older headers lack the type. The
// build forces this file in before ggml-vulkan.cpp: it opens vulkan.hpp exactly as that file does
// and adds the three names with the layout of the extension's C structs. Drivers that do not know
// the structure skip it in the pNext chain, as they do for any extension they lack.
#pragma once

#include <vulkan/vulkan_core.h>

#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#if VK_HEADER_VERSION >= 301
namespace vk::detail {
class DispatchLoaderDynamic;
}
using vk::detail::DispatchLoaderDynamic;
#else
namespace vk {
class DispatchLoaderDynamic;
}
using vk::DispatchLoaderDynamic;
#endif
DispatchLoaderDynamic& ggml_vk_default_dispatcher();
#define VULKAN_HPP_DEFAULT_DISPATCHER ggml_vk_default_dispatcher()

#include <vulkan/vulkan.hpp>

#if !defined(VK_EXT_layer_settings)
#include <cstdint>
#include <vector>

namespace vk {

enum class LayerSettingTypeEXT : std::int32_t { eBool32 = 0 };

struct LayerSettingEXT {
    const char* pLayerName;
    const char* pSettingName;
    LayerSettingTypeEXT type;
    std::uint32_t valueCount;
    const void* pValues;
};

struct LayerSettingsCreateInfoEXT {
    explicit LayerSettingsCreateInfoEXT(const std::vector<LayerSettingEXT>& settings)
        : settingCount(static_cast<std::uint32_t>(settings.size())), pSettings(settings.data()) {}

    // VK_STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO_EXT
    VkStructureType sType = static_cast<VkStructureType>(1000496000);
    const void* pNext = nullptr;
    std::uint32_t settingCount;
    const LayerSettingEXT* pSettings;
};

}  // namespace vk
#endif
