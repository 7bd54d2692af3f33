/*
 * Program name, version and window title; the title repeats the version by hand.
 */
#pragma once

namespace kesmira {

inline constexpr const char* APP_NAME = "Kesmira";
inline constexpr const char* APP_VERSION = "2.5.0";
inline constexpr const char* WINDOW_TITLE = "Kesmira v2.5 (Windows Specialized)";

}  // namespace kesmira
