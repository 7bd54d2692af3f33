#pragma once
// Templates of minutes: named sections, each saying what it holds, read from JSON files in the
// built-in templates folder (shipped with the program) and the user's own folder. A template is
// outside input: a file that does not pass validation is skipped with the reason, never half-used.
// The model fills a template through a JSON answer against the template's schema; the program
// renders that answer, so every section is there in the template's order whatever the model says.
// Pure functions and value types; thread-safe.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kesmira::llm {

// What a section holds: free text, a list of points, or tasks (内容・担当・期限).
enum class SectionKind { Text, List, Tasks };

struct TemplateSection {
    std::string title;  // the heading, e.g. "決定事項"
    SectionKind kind = SectionKind::Text;
    std::string holds;  // what the model is to put there
};

struct MinutesTemplate {
    std::string name;
    std::string description;
    std::vector<TemplateSection> sections;
    std::filesystem::path source;  // the file it came from ("" when built in code)
};

inline constexpr const char* TEMPLATES_FOLDER_NAME = "templates";
// Limits on a template file; beyond them it is not a template but a mistake (or an attack).
inline constexpr size_t MAX_TEMPLATE_FILE_BYTES = 64 * 1024;
inline constexpr size_t MAX_TEMPLATE_SECTIONS = 20;
inline constexpr size_t MAX_TEMPLATE_NAME_CHARS = 40;
inline constexpr size_t MAX_SECTION_TITLE_CHARS = 40;
inline constexpr size_t MAX_SECTION_HOLDS_CHARS = 400;

// Parses and validates one template's JSON text; throws std::invalid_argument saying what is wrong.
MinutesTemplate parse_minutes_template(const std::string& json_text);

struct TemplateLoadProblem {
    std::filesystem::path file;
    std::string reason;
};

struct TemplateCatalog {
    std::vector<MinutesTemplate> templates;  // by name; a user's template replaces a built-in one of that name
    std::vector<TemplateLoadProblem> problems;
    const MinutesTemplate* find(const std::string& name) const;
    std::vector<std::string> names() const;
};

// The *.json files of the folders, in order (later folders win a name). A missing folder is no
// problem; an unreadable or invalid file is one.
TemplateCatalog load_templates(const std::vector<std::filesystem::path>& folders);

// The shipped templates' folder: $KESMIRA_TEMPLATES_DIR, else <prefix>/share/kesmira/templates of
// an installed program, else the source tree's copy.
std::filesystem::path builtin_templates_dir();
// The user's own: <application data folder>/templates.
std::filesystem::path user_templates_dir();
// Both of the above.
TemplateCatalog load_installed_templates();

// Thrown when a template is asked for by a name no loaded template has; what() lists the names.
class UnknownTemplateError : public std::invalid_argument {
public:
    UnknownTemplateError(const std::string& name, std::vector<std::string> available);
    const std::string& name() const { return name_; }
    const std::vector<std::string>& available() const { return available_; }

private:
    std::string name_;
    std::vector<std::string> available_;
};
// The template of that name; throws UnknownTemplateError.
const MinutesTemplate& require_template(const TemplateCatalog& catalog, const std::string& name);

// The installed template of that name, read afresh; nothing for "" (free-form minutes). Throws
// UnknownTemplateError.
std::optional<MinutesTemplate> installed_template(const std::string& name);

// The JSON Schema (draft 2020-12 subset that Ollama's `format` takes) the answer must follow:
// an object with one required property per section, keyed "s1", "s2", ... in order.
nlohmann::json answer_schema(const MinutesTemplate& minutes_template);
// The same for Gemini's responseSchema (its OpenAPI subset: upper-case types, propertyOrdering).
nlohmann::json gemini_response_schema(const nlohmann::json& json_schema);
// The instruction that goes with the transcript: the sections, what each holds, and the keys.
std::string structured_minutes_prompt(const MinutesTemplate& minutes_template);

struct MinutesTask {
    std::string task, owner, due;
};
struct FilledSection {
    std::string text;                // Text
    std::vector<std::string> items;  // List
    std::vector<MinutesTask> tasks;  // Tasks
};
// The model's answer read against the template: one entry per section, or nothing when the
// answer does not fit (not JSON, not an object, a section missing or of the wrong shape). A
// ```json fence around the answer is tolerated; keys beyond the sections are ignored.
std::optional<std::vector<FilledSection>> read_structured_answer(const MinutesTemplate& minutes_template,
                                                                 const std::string& answer);

// Markdown: a "# 議事録（NAME）" heading, then "## TITLE" per section in order ("（なし）" when
// empty), tasks as a table with the columns 内容 | 担当 | 期限. With `unstructured_text`, the
// sections are rendered empty and the text is kept below them under UNSTRUCTURED_HEADING.
std::string render_minutes_markdown(const MinutesTemplate& minutes_template, const std::vector<FilledSection>& filled);
std::string render_unstructured_minutes(const MinutesTemplate& minutes_template, const std::string& unstructured_text);
inline constexpr const char* UNSTRUCTURED_HEADING = "整形されていない回答";
inline constexpr const char* EMPTY_SECTION_TEXT = "（なし）";

}  // namespace kesmira::llm
