// Minutes templates: the shipped files, what a template file may hold, the answer's schema, how
// an answer is read against it and how the minutes are rendered from it.
#include "llm/minutes_template.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::llm;
namespace fs = std::filesystem;

namespace {

// Creates the missing parent folders first, so a test can name a file in a folder that does not
// exist yet. The stream is a temporary, so the file is flushed and closed when the statement ends,
// before a loader opens it. Binary mode keeps the bytes exactly as given.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Three sections, one of each kind, in the order list, tasks, text. The tests below rely on that
// order: index 0, 1 and 2 of a filled answer, and the keys s1, s2 and s3 in the schema, stand for
// these sections by position.
const char* TWO_SECTIONS = R"({"name":"小さな会議","sections":[
  {"title":"決定事項","kind":"list","holds":"決まったこと"},
  {"title":"宿題","kind":"tasks","holds":"やること"},
  {"title":"次回予定","kind":"text","holds":"次の日時"}]})";

}  // namespace

TEST(MinutesTemplates, TheShippedOnesLoadAndHoldTheOfficeSections) {
    const auto catalog = load_templates({builtin_templates_dir()});
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list of problems.
    EXPECT_TRUE(catalog.problems.empty()) << catalog.problems.front().file << ": " << catalog.problems.front().reason;
    for (const std::string name : {"定例会議", "商談", "1on1"}) {
        const auto* found = catalog.find(name);
        ASSERT_NE(found, nullptr) << name;
        std::vector<std::string> titles;
        for (const auto& s : found->sections) titles.push_back(s.title);
        // Each has a table of tasks and the next meeting.
        EXPECT_NE(std::find(titles.begin(), titles.end(), "宿題"), titles.end()) << name;
        EXPECT_NE(std::find(titles.begin(), titles.end(), "次回予定"), titles.end()) << name;
        const auto tasks = std::find_if(found->sections.begin(), found->sections.end(),
                                        [](const TemplateSection& s) { return s.title == "宿題"; });
        EXPECT_EQ(tasks->kind, SectionKind::Tasks);
    }
    // 1on1 is left out here: the test asks for decisions and discussion points only in the other
    // two.
    for (const std::string name : {"定例会議", "商談"}) {
        const auto& sections = catalog.find(name)->sections;
        EXPECT_TRUE(std::any_of(sections.begin(), sections.end(), [](const TemplateSection& s) { return s.title == "決定事項"; }));
        EXPECT_TRUE(std::any_of(sections.begin(), sections.end(), [](const TemplateSection& s) { return s.title == "論点"; }));
    }
    EXPECT_NE(catalog.find("１ＯＮ１"), nullptr);  // width and case do not matter when naming one
}

TEST(MinutesTemplates, BadFilesAreRefusedWithTheReason) {
    // One character over the limit. The reason expected further down spells out 40, so a change of
    // the constant has to be carried into that text as well.
    const std::string long_name(MAX_TEMPLATE_NAME_CHARS + 1, 'x');
    // The reason is a fragment searched for in the exception's message, so the wording around it
    // may change. Some inputs break two rules and thereby pin the order of the checks: the
    // oversized file is all spaces, which is no JSON either, yet it must be refused for its size.
    // "A" and the full-width "ａ" count as the same title.
    struct Case {
        std::string json, reason;
    } cases[] = {
        {"{", "not valid JSON"},
        {"[]", "not a JSON object"},
        {R"({"sections":[{"title":"a","kind":"text","holds":"b"}]})", "\"name\" is missing"},
        {R"({"name":"","sections":[{"title":"a","kind":"text","holds":"b"}]})", "\"name\" is empty"},
        {R"({"name":")" + long_name + R"(","sections":[{"title":"a","kind":"text","holds":"b"}]})", "longer than 40"},
        {R"({"name":"../x","sections":[{"title":"a","kind":"text","holds":"b"}]})", "slash"},
        {R"({"name":"a\u001b[2Jb","sections":[{"title":"a","kind":"text","holds":"b"}]})", "control characters"},
        {"{\"name\":\"\xff\xfe\",\"sections\":[]}", "not valid JSON"},  // the parser refuses bad UTF-8 itself
        {R"({"name":"n","sections":[]})", "\"sections\" is empty"},
        {R"({"name":"n","sections":{}})", "not a list"},
        {R"({"name":"n","sections":[{"title":"a","kind":"table","holds":"b"}]})", "not text, list or tasks"},
        {R"({"name":"n","sections":[{"title":"a","kind":"text"}]})", "\"holds\" is missing"},
        {R"({"name":"n","sections":[{"title":"# a","kind":"text","holds":"b"}]})", "begins with #"},
        {R"({"name":"n","sections":[{"title":"A","kind":"text","holds":"b"},{"title":"ａ","kind":"list","holds":"c"}]})",
         "used twice"},
        {R"({"name":"n","sections":[{"title":"a","kind":"text","holds":1}]})", "not text"},
        {R"({"name":"n","sections":[)" + std::string(30, ' ') + R"(1]})", "not a JSON object"},
        {std::string(MAX_TEMPLATE_FILE_BYTES + 1, ' '), "larger than"},
    };
    for (const auto& c : cases) {
        // Only std::invalid_argument is caught. Any other exception type leaves the test body and
        // fails the test, so the type is part of what is checked.
        try {
            parse_minutes_template(c.json);
            // Reached only when nothing was thrown. The cut to 80 bytes keeps the oversized case
            // from flooding the log.
            ADD_FAILURE() << "accepted: " << c.json.substr(0, 80);
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what() << " / wanted " << c.reason;
        }
    }
    std::string many = R"({"name":"n","sections":[)";
    // Runs to MAX_TEMPLATE_SECTIONS inclusive, which makes one section too many. The titles t0,
    // t1, t2 and so on differ, so the rule against repeated titles cannot be what refuses the
    // file.
    for (size_t i = 0; i <= MAX_TEMPLATE_SECTIONS; ++i) {
        many += std::string(i ? "," : "") + R"({"title":"t)" + std::to_string(i) + R"(","kind":"text","holds":"h"})";
    }
    EXPECT_THROW(parse_minutes_template(many + "]}"), std::invalid_argument);
}

TEST(MinutesTemplates, TheUsersFolderAddsAndReplacesAndSkipsWhatIsBroken) {
    test::TempDir dir;
    const fs::path user = dir / "ユーザー テンプレート";
    write(user / "mine.json", TWO_SECTIONS);
    write(user / "teirei.json", R"({"name":"定例会議","sections":[{"title":"だけ","kind":"text","holds":"一つ"}]})");
    write(user / "broken.json", R"({"name":)");
    // Same name as mine.json but with one section instead of three, so the section count tells
    // which file was kept. Directory iteration has no fixed order by itself, and the test needs
    // mine.json to be taken first.
    write(user / "twin.json", R"({"name":"小さな会議","sections":[{"title":"x","kind":"text","holds":"y"}]})");
    write(user / "notes.txt", "not a template");
    fs::create_directories(user / "dir.json");
    // The order of folders matters: a later one replaces templates of the same name from an
    // earlier one, so the user's folder comes after the shipped one. The last folder does not
    // exist, and must neither throw nor show up among the problems.
    const auto catalog = load_templates({builtin_templates_dir(), user, dir / "missing"});
    ASSERT_NE(catalog.find("小さな会議"), nullptr);
    EXPECT_EQ(catalog.find("小さな会議")->sections.size(), 3u);  // the first file of a name in one folder wins
    ASSERT_NE(catalog.find("定例会議"), nullptr);
    EXPECT_EQ(catalog.find("定例会議")->sections.size(), 1u);  // the user's replaces the shipped one
    EXPECT_NE(catalog.find("商談"), nullptr);
    std::vector<std::string> problem_files;
    for (const auto& p : catalog.problems) problem_files.push_back(p.file.filename().string());
    // Sorted so that the comparison does not depend on the order in which problems were recorded.
    // The exact match also shows that notes.txt is passed over silently, while a directory with a
    // .json name is reported.
    std::sort(problem_files.begin(), problem_files.end());
    EXPECT_EQ(problem_files, (std::vector<std::string>{"broken.json", "dir.json", "twin.json"}));

    try {
        require_template(catalog, "議事");
        ADD_FAILURE();
    } catch (const UnknownTemplateError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("unknown minutes template '議事'"), std::string::npos) << text;
        for (const std::string name : {"定例会議", "商談", "1on1", "小さな会議"}) EXPECT_NE(text.find(name), std::string::npos) << text;
        // Three shipped templates plus 小さな会議; the replaced 定例会議 counts once. Shipping another
        // template changes this number.
        EXPECT_EQ(e.available().size(), 4u);
    }
}

TEST(MinutesTemplates, TheSchemaNamesEverySectionInOrderForBothProviders) {
    const auto t = parse_minutes_template(TWO_SECTIONS);
    const auto schema = answer_schema(t);
    // Properties are keyed by position, not by title. The title reaches the model through the
    // description, which is checked for s2 below.
    EXPECT_EQ(schema["required"], nlohmann::json({"s1", "s2", "s3"}));
    EXPECT_EQ(schema["properties"]["s1"]["items"]["type"], "string");
    EXPECT_EQ(schema["properties"]["s2"]["items"]["required"], nlohmann::json({"task", "owner", "due"}));
    EXPECT_EQ(schema["properties"]["s3"]["type"], "string");
    EXPECT_NE(schema["properties"]["s2"]["description"].get<std::string>().find("宿題"), std::string::npos);

    // The conversion works on nested levels too: type names become upper case and objects gain a
    // propertyOrdering, both at the top and inside the items of the task list.
    const auto gemini = gemini_response_schema(schema);
    EXPECT_EQ(gemini["type"], "OBJECT");
    EXPECT_EQ(gemini["propertyOrdering"], nlohmann::json({"s1", "s2", "s3"}));
    EXPECT_EQ(gemini["properties"]["s2"]["items"]["type"], "OBJECT");
    EXPECT_EQ(gemini["properties"]["s2"]["items"]["properties"]["due"]["type"], "STRING");
    EXPECT_EQ(gemini["properties"]["s2"]["items"]["propertyOrdering"], nlohmann::json({"task", "owner", "due"}));
    EXPECT_EQ(gemini["required"], schema["required"]);  // the names themselves are not types
    const std::string prompt = structured_minutes_prompt(t);
    for (const std::string piece : {"s1（決定事項", "s2（宿題", "s3（次回予定"}) EXPECT_NE(prompt.find(piece), std::string::npos) << prompt;
}

TEST(MinutesTemplates, AnswersAreReadAgainstTheTemplate) {
    const auto t = parse_minutes_template(TWO_SECTIONS);
    // Valid, but untidy on purpose: an empty list item, an item with spaces around it, a null
    // owner, a task with all fields blank and an unknown key. Reading it must drop the blanks,
    // trim the text, turn null into an empty string and ignore the extra key, so three items
    // become two and three tasks become two.
    const std::string good = R"({"s1":["予算は三百万円","","  納期は六月 "],"s2":[{"task":"見積を出す","owner":"真壁","due":"金曜"},
        {"task":"資料","owner":null,"due":""},{"task":"","owner":"","due":""}],"s3":"来週火曜 10時","extra":1})";
    const auto filled = read_structured_answer(t, good);
    ASSERT_TRUE(filled);
    EXPECT_EQ((*filled)[0].items, (std::vector<std::string>{"予算は三百万円", "納期は六月"}));
    ASSERT_EQ((*filled)[1].tasks.size(), 2u);  // the empty task is no task
    EXPECT_EQ((*filled)[1].tasks[0].owner, "真壁");
    EXPECT_EQ((*filled)[1].tasks[1].owner, "");
    EXPECT_EQ((*filled)[2].text, "来週火曜 10時");
    // The same answer inside a Markdown code fence is accepted as well.
    EXPECT_TRUE(read_structured_answer(t, "```json\n" + good + "\n```"));

    for (const std::string bad : {
             "議事録です。決定事項は…",
             R"(["s1"])",
             R"({"s1":[],"s2":[]})",                         // a section missing
             R"({"s1":"一つ","s2":[],"s3":""})",             // a list given as text
             R"({"s1":[1],"s2":[],"s3":""})",                // an item that is no text
             R"({"s1":[],"s2":["見積"],"s3":""})",           // a task that is no object
             R"({"s1":[],"s2":[{"owner":"真壁"}],"s3":""})",  // who, but not what
             R"({"s1":[],"s2":[{"task":3}],"s3":""})",
             R"({"s1":[],"s2":[],"s3":["x"]})",
         }) {
        // A single wrong part refuses the whole answer; there is no partly filled result.
        EXPECT_FALSE(read_structured_answer(t, bad)) << bad;
    }
}

TEST(MinutesTemplates, RenderingKeepsEverySectionAndTheTaskTable) {
    const auto t = parse_minutes_template(TWO_SECTIONS);
    // One entry per section of the template. Only the tasks are filled, so the list and the text
    // stay empty and must come out as （なし） instead of losing their headings.
    std::vector<FilledSection> filled(3);
    filled[1].tasks = {{"A|B を確認", "芹沢部長", "3/1"}};
    // The whole text is compared, blank lines included. The bar in "A|B" is written as \| because
    // a bare one would begin a new table column.
    EXPECT_EQ(render_minutes_markdown(t, filled),
              "# 議事録（小さな会議）\n\n## 決定事項\n\n（なし）\n\n## 宿題\n\n| 内容 | 担当 | 期限 |\n| --- | --- | --- |\n"
              "| A\\|B を確認 | 芹沢部長 | 3/1 |\n\n## 次回予定\n\n（なし）\n");
    // Only the escape character itself is removed; the printable rest of the sequence, "[31m",
    // stays in the text.
    const std::string unstructured = render_unstructured_minutes(t, "モデルの\x1b[31m散文");
    // An empty list of filled sections renders like a list of empty ones, so the full set of
    // headings comes first and the model's raw answer follows under its own heading.
    EXPECT_TRUE(unstructured.starts_with(render_minutes_markdown(t, {})));
    EXPECT_NE(unstructured.find("## 整形されていない回答"), std::string::npos);
    EXPECT_TRUE(unstructured.ends_with("モデルの[31m散文\n")) << unstructured;
}
