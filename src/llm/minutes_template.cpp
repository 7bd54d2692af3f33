/*
 * Reads minutes templates from JSON files and carries each one through a round trip with the
 * model. load_templates and parse_minutes_template build a catalog in which every template has
 * passed validation. For a chosen template, answer_schema and structured_minutes_prompt describe
 * the wanted JSON, read_structured_answer checks what came back, and the render functions turn it
 * into Markdown. These steps share the section keys made by section_key and the order of the
 * template's sections, so a change to either has to be made in all of them.
 */
#include "llm/minutes_template.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "core/install_layout.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/environment.h"

namespace kesmira::llm {
namespace {

// The match is exact and case-sensitive: "list" is accepted, "List" is not and makes
// parse_minutes_template refuse the file.
std::optional<SectionKind> kind_named(const std::string& name) {
    if (name == "text") return SectionKind::Text;
    if (name == "list") return SectionKind::List;
    if (name == "tasks") return SectionKind::Tasks;
    return std::nullopt;
}

// A required short string field: valid UTF-8, no control characters, trimmed, not empty, capped.
std::string short_field(const nlohmann::json& object, const char* key, size_t max_chars, const std::string& where,
                        bool required = true) {
    const auto it = object.find(key);
    // An optional field may be left out, but one that is present goes through the same checks. A
    // description of null is therefore refused as not being text.
    if (it == object.end()) {
        if (!required) return {};
        throw std::invalid_argument(where + ": \"" + key + "\" is missing");
    }
    if (!it->is_string()) throw std::invalid_argument(where + ": \"" + key + "\" is not text");
    const std::string& raw = it->get_ref<const std::string&>();
    if (drop_invalid_utf8(raw) != raw) throw std::invalid_argument(where + ": \"" + key + "\" is not valid UTF-8");
    // The checks below run on the trimmed text, so white space that strip takes off the ends is no
    // error, while a line break inside the text is.
    const std::string text(strip(raw));
    if (without_control_chars(text) != text || text.find('\n') != std::string::npos || text.find('\t') != std::string::npos) {
        throw std::invalid_argument(where + ": \"" + key + "\" holds control characters or line breaks");
    }
    if (required && text.empty()) throw std::invalid_argument(where + ": \"" + key + "\" is empty");
    // The limit counts characters, so a Japanese title gets the same room as a Latin one although
    // it takes more bytes.
    if (utf8_length(text) > max_chars) {
        throw std::invalid_argument(where + ": \"" + key + "\" is longer than " + std::to_string(max_chars) + " characters");
    }
    return text;
}

// Sections are numbered from 1: index 0 becomes "s1". Schema, prompt and reader all take their
// keys from here, which keeps titles in any language out of the JSON keys and ties each answer to
// its section by position.
std::string section_key(size_t index) { return "s" + std::to_string(index + 1); }

// A model's text for the document: valid UTF-8, no control characters, trimmed.
std::string clean(const std::string& text) { return std::string(strip(without_control_chars(text))); }

// One cell of a Markdown table: one line, the column bar escaped.
std::string table_cell(const std::string& text) {
    std::string cell;
    // Going byte by byte is sound for UTF-8, as the bytes of a multi-byte character are never
    // equal to an ASCII one. "A|B", a line break and "C" become "A\|B C"; a raw bar or break would
    // split the table row.
    for (const char c : clean(text)) {
        if (c == '\n' || c == '\t' || c == '\r') {
            cell += ' ';
        } else if (c == '|') {
            cell += "\\|";
        } else {
            cell += c;
        }
    }
    return cell;
}

// Text that is to stay one Markdown item: inner line breaks become spaces.
std::string one_line(const std::string& text) {
    std::string line = clean(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\t', ' ');
    return line;
}

// Models often wrap JSON in a Markdown fence, which the parser would reject. An answer of
// "```json", a line with {"s1":"x"} and a closing "```" comes out as {"s1":"x"}.
std::string strip_code_fence(std::string_view answer) {
    std::string_view text = strip(answer);
    if (text.substr(0, 3) != "```") return std::string(text);
    const auto first_line_end = text.find('\n');
    // A fence with no line after it holds nothing to unwrap. It is returned as it is, and the JSON
    // parse then refuses it.
    if (first_line_end == std::string_view::npos) return std::string(text);
    // Drops the whole first line, so a language tag after the backticks goes with it.
    text.remove_prefix(first_line_end + 1);
    text = strip(text);
    // The closing fence is optional. Text that follows it is left in place and makes the parse
    // fail.
    if (text.size() >= 3 && text.substr(text.size() - 3) == "```") text.remove_suffix(3);
    return std::string(strip(text));
}

}  // namespace

// Stops at the first problem with std::invalid_argument, whose message names the place, such as
// "section 2". load_templates records that message as the reason the file was skipped.
MinutesTemplate parse_minutes_template(const std::string& json_text) {
    // Checked before parsing, so oversized text costs no parsing work. load_templates checks the
    // file size as well, but a caller may pass text directly.
    if (json_text.size() > MAX_TEMPLATE_FILE_BYTES) {
        throw std::invalid_argument("larger than " + std::to_string(MAX_TEMPLATE_FILE_BYTES) + " bytes");
    }
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::parse_error& e) {
        // Parse errors are turned into the exception type of the other checks, so callers see one
        // kind of failure for a bad template.
        throw std::invalid_argument(std::string("not valid JSON (") + e.what() + ")");
    }
    if (!root.is_object()) throw std::invalid_argument("not a JSON object");
    MinutesTemplate result;
    result.name = short_field(root, "name", MAX_TEMPLATE_NAME_CHARS, "template");
    // A name is used as a command-line argument and shown in a list: no path-like characters.
    if (result.name.find_first_of("/\\") != std::string::npos) {
        throw std::invalid_argument("template: \"name\" holds a slash");
    }
    result.description = short_field(root, "description", MAX_SECTION_HOLDS_CHARS, "template", false);
    const auto sections = root.find("sections");
    if (sections == root.end() || !sections->is_array()) throw std::invalid_argument("template: \"sections\" is not a list");
    if (sections->empty()) throw std::invalid_argument("template: \"sections\" is empty");
    if (sections->size() > MAX_TEMPLATE_SECTIONS) {
        throw std::invalid_argument("template: more than " + std::to_string(MAX_TEMPLATE_SECTIONS) + " sections");
    }
    std::set<std::string> titles;
    for (size_t i = 0; i < sections->size(); ++i) {
        const auto& item = (*sections)[i];
        const std::string where = "section " + std::to_string(i + 1);
        if (!item.is_object()) throw std::invalid_argument(where + ": not a JSON object");
        TemplateSection section;
        section.title = short_field(item, "title", MAX_SECTION_TITLE_CHARS, where);
        // short_field has already refused an empty title, so front() is valid here. The title is
        // written after "## ", where a further # would blur the heading level.
        if (section.title.front() == '#') throw std::invalid_argument(where + ": \"title\" begins with #");
        const std::string kind = short_field(item, "kind", 10, where);
        const auto parsed_kind = kind_named(kind);
        if (!parsed_kind) throw std::invalid_argument(where + ": \"kind\" is \"" + kind + "\", not text, list or tasks");
        section.kind = *parsed_kind;
        section.holds = short_field(item, "holds", MAX_SECTION_HOLDS_CHARS, where);
        // Titles are compared case-folded, so "Tasks" and "tasks" count as the same. This must run
        // before the section is moved into the result.
        if (!titles.insert(fold_case(section.title)).second) {
            throw std::invalid_argument(where + ": the title \"" + section.title + "\" is used twice");
        }
        result.sections.push_back(std::move(section));
    }
    return result;
}

// Ignores case and surrounding blanks. The pointer leads into the catalog's own vector, so it
// holds only while the catalog lives and its list is unchanged.
const MinutesTemplate* TemplateCatalog::find(const std::string& name) const {
    const std::string wanted = fold_case(strip(name));
    for (const auto& t : templates) {
        if (fold_case(t.name) == wanted) return &t;
    }
    return nullptr;
}

std::vector<std::string> TemplateCatalog::names() const {
    std::vector<std::string> list;
    for (const auto& t : templates) list.push_back(t.name);
    return list;
}

// Later folders take precedence over earlier ones. A file that cannot be used is listed in
// problems and the loading goes on, so one bad file does not hide the others.
TemplateCatalog load_templates(const std::vector<std::filesystem::path>& folders) {
    TemplateCatalog catalog;
    for (const auto& folder : folders) {
        std::error_code ec;
        // A folder that does not exist is passed over without an entry in problems.
        if (!std::filesystem::is_directory(folder, ec)) continue;
        std::vector<std::filesystem::path> files;
        // The error_code overloads keep a listing failure from throwing. Files found before the
        // failure are still loaded, and the failure itself is recorded after the loop.
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".json") files.push_back(it->path());
        }
        if (ec) catalog.problems.push_back({folder, "cannot list the folder: " + ec.message()});
        // Directory order is unspecified. Sorting fixes which of two files with the same template
        // name is kept: "a.json" is loaded and "b.json" is reported.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            try {
                std::error_code size_ec;
                if (!std::filesystem::is_regular_file(file, size_ec)) throw std::invalid_argument("not a regular file");
                const auto size = std::filesystem::file_size(file, size_ec);
                if (size_ec) throw std::invalid_argument("cannot read it: " + size_ec.message());
                // The size is tested before reading, so an oversized file is not pulled into
                // memory.
                if (size > MAX_TEMPLATE_FILE_BYTES) {
                    throw std::invalid_argument("larger than " + std::to_string(MAX_TEMPLATE_FILE_BYTES) + " bytes");
                }
                std::ifstream in(file, std::ios::binary);
                if (!in) throw std::invalid_argument("cannot open it");
                std::ostringstream text;
                text << in.rdbuf();
                auto parsed = parse_minutes_template(text.str());
                parsed.source = file;
                const auto same = std::find_if(catalog.templates.begin(), catalog.templates.end(),
                                               [&](const MinutesTemplate& t) { return fold_case(t.name) == fold_case(parsed.name); });
                if (same != catalog.templates.end()) {
                    // The same name is an error within one folder but an override across folders.
                    // A user's "weekly" replaces a built-in "Weekly" in the same list position. A
                    // second "weekly" in the user's folder is then refused, because the entry's
                    // source is now that folder.
                    if (same->source.parent_path() == file.parent_path()) {
                        throw std::invalid_argument("the name \"" + parsed.name + "\" is taken by " + same->source.filename().string());
                    }
                    *same = std::move(parsed);
                } else {
                    catalog.templates.push_back(std::move(parsed));
                }
            } catch (const std::exception& e) {
                KLOG_WARNING("MinutesTemplate: Skipped {}: {}", file.string(), e.what());
                catalog.problems.push_back({file, e.what()});
            }
        }
    }
    return catalog;
}

std::filesystem::path builtin_templates_dir() {
    // The environment variable wins, then the installed data folder, then the path compiled into
    // the program.
    if (auto dir = platform::get_env_nonempty("KESMIRA_TEMPLATES_DIR")) return *dir;
    if (auto installed = installed_entry(std::filesystem::path(INSTALLED_DATA_DIR) / TEMPLATES_FOLDER_NAME)) return *installed;
    return KESMIRA_SOURCE_TEMPLATES_DIR;
}

std::filesystem::path user_templates_dir() { return get_app_data_path() / TEMPLATES_FOLDER_NAME; }

// The order matters: the user's folder comes second so that its templates override the built-in
// ones. Nothing is cached, so each call reads the folders again and picks up edited files.
TemplateCatalog load_installed_templates() { return load_templates({builtin_templates_dir(), user_templates_dir()}); }

namespace {
std::string unknown_template_message(const std::string& name, const std::vector<std::string>& available) {
    std::string list;
    for (const auto& n : available) list += (list.empty() ? "" : ", ") + n;
    return "unknown minutes template '" + name + "'; the templates are: " + (list.empty() ? "(none)" : list);
}
}  // namespace

// The base class is initialised first, so the message is built while the list is still full,
// before it is moved into the member.
UnknownTemplateError::UnknownTemplateError(const std::string& name, std::vector<std::string> available)
    : std::invalid_argument(unknown_template_message(name, available)), name_(name), available_(std::move(available)) {}

// The reference points into the catalog, so the caller must keep the catalog alive for as long as
// the template is used.
const MinutesTemplate& require_template(const TemplateCatalog& catalog, const std::string& name) {
    if (const auto* found = catalog.find(name)) return *found;
    throw UnknownTemplateError(name, catalog.names());
}

std::optional<MinutesTemplate> installed_template(const std::string& name) {
    // A blank name means no template and is no error, unlike an unknown name, which throws.
    if (strip(name).empty()) return std::nullopt;
    // The temporary catalog lives until the end of this statement, and the template is copied into
    // the result before it is destroyed.
    return require_template(load_installed_templates(), name);
}

// Builds one property per section. All of them are required, so a section with nothing to report
// has to come back as an empty value and not be left out.
nlohmann::json answer_schema(const MinutesTemplate& minutes_template) {
    nlohmann::json properties = nlohmann::json::object();
    nlohmann::json required = nlohmann::json::array();
    for (size_t i = 0; i < minutes_template.sections.size(); ++i) {
        const auto& section = minutes_template.sections[i];
        const std::string description = section.title + ": " + section.holds;
        nlohmann::json property;
        switch (section.kind) {
            case SectionKind::Text: property = {{"type", "string"}, {"description", description}}; break;
            case SectionKind::List:
                // The doubled braces matter: nlohmann::json reads a list of string-led pairs as an
                // object, while a single pair of strings would become a two-element array.
                property = {{"type", "array"}, {"description", description}, {"items", {{"type", "string"}}}};
                break;
            case SectionKind::Tasks:
                property = {{"type", "array"},
                            {"description", description},
                            {"items",
                             {{"type", "object"},
                              {"properties",
                               {{"task", {{"type", "string"}, {"description", "内容"}}},
                                {"owner", {{"type", "string"}, {"description", "担当"}}},
                                {"due", {{"type", "string"}, {"description", "期限"}}}}},
                              {"required", {"task", "owner", "due"}}}}};
                break;
        }
        properties[section_key(i)] = std::move(property);
        // The array keeps the template's order, which the properties object loses by sorting its
        // names. gemini_response_schema relies on this order.
        required.push_back(section_key(i));
    }
    return {{"type", "object"}, {"properties", properties}, {"required", required}};
}

// Walks the schema recursively and returns a converted copy: type names in upper case ("string"
// becomes "STRING") and an explicit property order. Plain values such as descriptions are returned
// unchanged.
nlohmann::json gemini_response_schema(const nlohmann::json& json_schema) {
    if (json_schema.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : json_schema) out.push_back(gemini_response_schema(item));
        return out;
    }
    if (!json_schema.is_object()) return json_schema;
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : json_schema.items()) {
        if (key == "type" && value.is_string()) {
            std::string type = value.get<std::string>();
            // The unsigned char parameter is needed because std::toupper is undefined for negative
            // char values.
            std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            out[key] = type;
        } else if (key == "properties" && value.is_object()) {
            nlohmann::json properties = nlohmann::json::object();
            // Property names are copied as they are and only their schemas are converted, so a
            // property that happens to be called "type" is not taken for the keyword.
            for (const auto& [name, schema] : value.items()) properties[name] = gemini_response_schema(schema);
            // Gemini orders the answer's keys alphabetically unless told (s10 before s2). JSON
            // objects keep no order, so the order is the required list's, then the rest by name.
            nlohmann::json order = nlohmann::json::array();
            if (const auto required = json_schema.find("required"); required != json_schema.end() && required->is_array()) {
                for (const auto& name : *required) {
                    // A required name with no matching property is left out, so the order lists
                    // existing properties only.
                    if (name.is_string() && value.contains(name.get<std::string>())) order.push_back(name);
                }
            }
            for (const auto& [name, schema] : value.items()) {
                if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
            }
            out["properties"] = std::move(properties);
            out["propertyOrdering"] = std::move(order);
        } else {
            out[key] = gemini_response_schema(value);
        }
    }
    return out;
}

// The keys alone say nothing to a model, so each line pairs a key with its title, its shape and
// what belongs in it. fill_template appends the transcript or the summaries.
std::string structured_minutes_prompt(const MinutesTemplate& minutes_template) {
    std::string prompt = "あなたは会議の議事録を作成するアシスタントです。以下の文字起こしから「" + minutes_template.name +
                         "」の議事録を作成し、指定のJSON形式だけで答えてください。\n";
    if (!minutes_template.description.empty()) prompt += "会議の種類: " + minutes_template.description + "\n";
    prompt += "各キーの内容:\n";
    for (size_t i = 0; i < minutes_template.sections.size(); ++i) {
        const auto& section = minutes_template.sections[i];
        // The shape named here has to agree with answer_schema and with what
        // read_structured_answer accepts. Otherwise a model that follows the prompt has its answer
        // refused.
        prompt += "- " + section_key(i) + "（" + section.title + "、" +
                  (section.kind == SectionKind::Text   ? "文字列"
                   : section.kind == SectionKind::List ? "文字列の配列"
                                                       : "{task: 内容, owner: 担当, due: 期限} の配列") +
                  "）: " + section.holds + "\n";
    }
    // Naming the empty string and the empty array as valid answers gives the model a way to report
    // nothing without inventing text or dropping a key.
    prompt +=
        "文字起こしにないことは書かず、該当がなければ空の文字列または空の配列にしてください。"
        "人名・社名・製品名は文字起こしの表記どおりに書いてください。\n";
    return prompt;
}

// All or nothing: one section that is missing or has the wrong shape gives nullopt, which makes
// fill_template ask again. Keys that the template does not know are ignored.
std::optional<std::vector<FilledSection>> read_structured_answer(const MinutesTemplate& minutes_template,
                                                                 const std::string& answer) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(strip_code_fence(answer));
    } catch (const nlohmann::json::parse_error&) {
        return std::nullopt;
    }
    if (!root.is_object()) return std::nullopt;
    std::vector<FilledSection> filled;
    for (size_t i = 0; i < minutes_template.sections.size(); ++i) {
        const auto it = root.find(section_key(i));
        if (it == root.end()) return std::nullopt;
        FilledSection section;
        switch (minutes_template.sections[i].kind) {
            case SectionKind::Text:
                if (!it->is_string()) return std::nullopt;
                section.text = clean(it->get<std::string>());
                break;
            case SectionKind::List:
                if (!it->is_array()) return std::nullopt;
                for (const auto& item : *it) {
                    if (!item.is_string()) return std::nullopt;
                    // Blank entries are dropped, so a list of "", "A" and " " gives one bullet and
                    // not three.
                    if (auto text = one_line(item.get<std::string>()); !text.empty()) section.items.push_back(std::move(text));
                }
                break;
            case SectionKind::Tasks:
                if (!it->is_array()) return std::nullopt;
                for (const auto& item : *it) {
                    if (!item.is_object()) return std::nullopt;
                    MinutesTask task;
                    // Each field is paired with its JSON key so that the three share the same
                    // checks. A wrong type, such as a number for "due", refuses the whole answer.
                    for (auto [field, key] : {std::pair{&task.task, "task"}, {&task.owner, "owner"}, {&task.due, "due"}}) {
                        const auto value = item.find(key);
                        if (value == item.end() || value->is_null()) continue;  // an unknown owner or date stays blank
                        if (!value->is_string()) return std::nullopt;
                        *field = one_line(value->get<std::string>());
                    }
                    if (task.task.empty()) {
                        // A row with nothing in it is only padding and is skipped. A row with an
                        // owner but no task refuses the whole answer.
                        if (task.owner.empty() && task.due.empty()) continue;
                        return std::nullopt;  // who and when, but not what: not a task
                    }
                    section.tasks.push_back(std::move(task));
                }
                break;
        }
        // One entry is added per section, in template order. render_minutes_markdown relies on
        // that to pair content and title by index.
        filled.push_back(std::move(section));
    }
    return filled;
}

std::string render_minutes_markdown(const MinutesTemplate& minutes_template, const std::vector<FilledSection>& filled) {
    std::string out = "# 議事録（" + minutes_template.name + "）\n";
    for (size_t i = 0; i < minutes_template.sections.size(); ++i) {
        const auto& section = minutes_template.sections[i];
        const FilledSection empty;
        // A filled list shorter than the template is allowed, and the remaining sections render as
        // empty. render_unstructured_minutes passes an empty list to get the bare form.
        const FilledSection& content = i < filled.size() ? filled[i] : empty;
        out += "\n## " + section.title + "\n\n";
        switch (section.kind) {
            case SectionKind::Text:
                out += content.text.empty() ? std::string(EMPTY_SECTION_TEXT) : content.text;
                out += "\n";
                break;
            case SectionKind::List:
                if (content.items.empty()) out += std::string(EMPTY_SECTION_TEXT) + "\n";
                for (const auto& item : content.items) out += "- " + item + "\n";
                break;
            case SectionKind::Tasks:
                // The table is there even without tasks: the form is the same every time.
                out += "| 内容 | 担当 | 期限 |\n| --- | --- | --- |\n";
                for (const auto& task : content.tasks) {
                    // Cells are escaped here and not when the answer is read, so the stored task
                    // text keeps its bars.
                    out += "| " + table_cell(task.task) + " | " + table_cell(task.owner) + " | " + table_cell(task.due) + " |\n";
                }
                break;
        }
    }
    return out;
}

// Keeps the usual form with empty sections and puts the model's text under a heading of its own,
// so a reader can tell it from checked content. The text is cleaned but not escaped, so Markdown
// in it still takes effect.
std::string render_unstructured_minutes(const MinutesTemplate& minutes_template, const std::string& unstructured_text) {
    std::string out = render_minutes_markdown(minutes_template, {});
    out += "\n## " + std::string(UNSTRUCTURED_HEADING) + "\n\n";
    out += "> モデルの回答がテンプレートの形式に合わなかったため、回答をそのまま下に残します。\n\n";
    out += clean(unstructured_text) + "\n";
    return out;
}

}  // namespace kesmira::llm
