#pragma once
// The window's words for a failed service call. Services throw English texts for the log and the
// command line, and a kind of failure where one is known (core/status.h); the screens show these
// Japanese texts instead, with what the user can do, and keep the English as a detail. Pure,
// thread-safe.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/status.h"

#include "store/office_documents.h"

namespace kesmira::pipeline {

inline constexpr const char* OLLAMA_NOT_RUNNING_TEXT = "Ollamaが起動していません。Ollamaアプリを起動してください。";
// Joins a window text and the error's own words; a screen shows the first part and offers the
// rest in its details.
inline constexpr std::string_view DETAIL_SEPARATOR = "\n詳細: ";

// Whether an error's text says the local Ollama server could not be reached.
bool is_ollama_unreachable(std::string_view error_text);

// The kind of failure as a Japanese clause ("接続先が見つかりません" …).
std::string failure_text(FailureKind kind);

// The text a screen shows for the error: a known failure in Japanese followed by
// DETAIL_SEPARATOR and the error's English; a service's refusal written for the user as it is.
std::string window_error_text(const std::exception& error);

// Why a knowledge file was left out, as the window says it ("パスワードで保護されています" …);
// `extension` (".pdf") picks the wording where formats differ.
std::string knowledge_problem_window_text(store::DocumentProblem problem, const std::string& extension);

// A window error text split into what is shown and its detail ("" when it has none).
std::pair<std::string, std::string> split_detail(const std::string& text);

}  // namespace kesmira::pipeline
