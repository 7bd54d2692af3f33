#pragma once
// The window's words for a failed service call. Services throw English texts for the log and the
// command line; the screens show these Japanese ones instead, with what the user can do. Pure,
// thread-safe.
#include <exception>
#include <string>
#include <string_view>

#include "store/office_documents.h"

namespace kesmira::pipeline {

inline constexpr const char* OLLAMA_NOT_RUNNING_TEXT = "Ollamaが起動していません。Ollamaアプリを起動してください。";

// Whether an error's text says the local Ollama server could not be reached.
bool is_ollama_unreachable(std::string_view error_text);

// The text a screen shows for the error: a known failure in Japanese, any other error's own text
// (the services' refusals are already written for the user).
std::string window_error_text(const std::exception& error);

// Why a knowledge file was left out, as the window says it ("パスワードで保護されています" …);
// `extension` (".pdf") picks the wording where formats differ.
std::string knowledge_problem_window_text(store::DocumentProblem problem, const std::string& extension);

}  // namespace kesmira::pipeline
