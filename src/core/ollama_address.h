#pragma once
// Where the local Ollama server listens by default: one definition for the settings' default,
// the OLLAMA_HOST given to the `ollama` program and the local client's fallback.

namespace kesmira {

#define KESMIRA_OLLAMA_LOOPBACK "127.0.0.1:11434"
inline constexpr const char* OLLAMA_LOOPBACK_HOST = KESMIRA_OLLAMA_LOOPBACK;
inline constexpr const char* DEFAULT_OLLAMA_BASE_URL = "http://" KESMIRA_OLLAMA_LOOPBACK;
#undef KESMIRA_OLLAMA_LOOPBACK

}  // namespace kesmira
