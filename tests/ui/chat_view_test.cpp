#include "ui/chat_view.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "llm/ollama_local_client.h"
#include "support/test_support.h"
#include "ui/chat_message.h"
#include "ui/history_view.h"
#include "ui/main_window.h"
#include "ui/meeting_detail_dialog.h"
#include "window_fixture.h"

using namespace kesmira;
using namespace kesmira::ui;
using test::eventually;

namespace {

class ChatScreen : public test::WindowTest {
protected:
    // Returns the stored id, so a test can compare it with what a source chip opens. The default
    // transcript contains 予算, the word the budget questions look for.
    std::int64_t add(const std::string& title, const std::string& project,
                     const std::string& transcript = "来期の予算について確認します。広告費を一割増やす要望があります。") {
        store::NewMeeting meeting;
        meeting.title = title;
        meeting.transcript = transcript;
        meeting.project_name = project;
        return history.add_meeting(meeting);
    }
    // Waits for both the projects and the models, because a question sent earlier would meet a
    // half-loaded screen. A function that returns a value cannot use ASSERT, so a timeout is
    // recorded here and the test still runs on with the view.
    ChatBotView* open() {
        auto& desktop = start();
        desktop.main_window()->navigate(3);
        auto* view = desktop.chat_view();
        EXPECT_EQ(desktop.main_window()->current_screen(), view);
        EXPECT_TRUE(eventually([&] { return view->projects_loaded() && view->model_selector()->isEnabled(); }));
        return view;
    }
    std::string status(ChatBotView* view) { return view->status_label()->text().toStdString(); }
};

}  // namespace

TEST_F(ChatScreen, AnAnswerStreamsIntoItsBubbleWithItsSourcesAndOneQuestionAtATime) {
    const auto id = add("予算会議", "営業");
    add("採用面談", "人事", "新卒採用の面談日程を調整しました。");
    auto* view = open();
    EXPECT_EQ(view->project_selector()->count(), 3);  // all, then the two projects

    // Set before the question is sent: with no piece allowed the model blocks at once, which holds
    // the thinking state still for the checks below.
    chat_script.allow(0);
    view->input()->setText(QStringLiteral("  予算  "));
    QTest::keyClick(view->input(), Qt::Key_Return);
    EXPECT_EQ(status(view), "AIが思考中...");
    EXPECT_TRUE(view->input()->text().isEmpty());
    ASSERT_EQ(view->messages().size(), 2u);
    EXPECT_EQ(view->messages()[0]->text().toStdString(), "予算");
    // While it answers, another question waits: the button is off and Enter does nothing.
    EXPECT_FALSE(view->send_button()->isEnabled());
    view->input()->setText(QStringLiteral("次の質問"));
    QTest::keyClick(view->input(), Qt::Key_Return);
    EXPECT_EQ(view->messages().size(), 2u);
    EXPECT_EQ(view->input()->text().toStdString(), "次の質問");

    // The first piece shows before the rest is written.
    ChatMessage* answer = view->messages()[1];
    // The limit is a total, not an increment. One lets the first piece out and then blocks, as 1 <
    // 1 is false; the later 1000 releases the remaining two.
    chat_script.allow(1);
    ASSERT_TRUE(eventually([&] { return answer->bubble()->text() == QStringLiteral("来期の予算では、"); }));
    EXPECT_EQ(status(view), "AIが思考中...");
    chat_script.allow(1000);
    ASSERT_TRUE(eventually([&] { return status(view) == "回答完了"; }));
    EXPECT_EQ(answer->text().toStdString(), "来期の予算では、広告費を**一割増**やす要望と、開発部の**二名増員**の計画が確認されました。");
    EXPECT_EQ(answer->bubble()->textFormat(), Qt::MarkdownText);
    EXPECT_TRUE(view->send_button()->isEnabled());
    // Only the retrieved meeting is in the prompt, and it is the one source chip.
    ASSERT_EQ(chat_script.conversations.size(), 1u);
    EXPECT_NE(chat_script.conversations[0][0].content.find("予算会議"), std::string::npos);
    EXPECT_EQ(chat_script.conversations[0][0].content.find("採用面談"), std::string::npos);
    ASSERT_NE(answer->sources(), nullptr);
    const auto chips = answer->sources()->findChildren<QPushButton*>("sourceChip");
    ASSERT_EQ(chips.size(), 1);
    EXPECT_TRUE(chips[0]->text().startsWith(QStringLiteral("予算会議 · ")));
    EXPECT_TRUE(chips[0]->text().endsWith(QStringLiteral(" · 会議")));

    // A click on the chip opens that meeting's detail dialog.
    chips[0]->click();
    auto* history_view = app->history_view();
    ASSERT_TRUE(eventually([&] { return history_view->detail_dialog() != nullptr; }));
    EXPECT_EQ(history_view->detail_dialog()->meeting_id(), id);
}

TEST_F(ChatScreen, AFailedAnswerEndsItsBubbleWithTheErrorAndBlankInputSendsNothing) {
    auto* view = open();
    view->input()->setText(QStringLiteral("   "));
    view->send();
    EXPECT_TRUE(view->messages().empty());
    EXPECT_EQ(view->input()->text().toStdString(), "   ");

    chat_script.error = "model 'x' not found";
    add("予算会議", "営業");  // something to answer from, so the model is asked
    view->input()->setText(QStringLiteral("予算は？"));
    view->send();
    ASSERT_TRUE(eventually([&] { return status(view) == "エラー発生"; }));
    ASSERT_EQ(view->messages().size(), 2u);
    // An English error of no known kind: Japanese in the bubble, its own words in the tooltip.
    EXPECT_EQ(view->messages()[1]->text().toStdString(),
              "エラーが発生しました: 予期しないエラーが起きました（詳細を確認してください）");
    EXPECT_EQ(view->messages()[1]->toolTip().toStdString(), "model 'x' not found");
    EXPECT_TRUE(view->send_button()->isEnabled());
}

TEST_F(ChatScreen, ThePreviewWaitsForThreeCharactersAndAPause) {
    add("予算会議", "営業");
    auto* view = open();
    auto* row = view->findChild<QWidget*>("previewRow");
    // Two characters: no preview is even waiting.
    view->input()->setText(QStringLiteral("予算"));
    EXPECT_FALSE(view->preview_pending());
    EXPECT_FALSE(row->isVisible());

    // A third character waits for the pause; deleted again within it, nothing is asked for.
    view->input()->setText(QStringLiteral("予算会"));
    EXPECT_TRUE(view->preview_pending());
    view->input()->setText(QStringLiteral("予算"));
    EXPECT_FALSE(view->preview_pending());
    EXPECT_EQ(view->previews_started(), 0);
    EXPECT_FALSE(row->isVisible());

    view->input()->setText(QStringLiteral("予算会議"));
    ASSERT_TRUE(eventually([&] { return row->isVisible(); }));
    const auto chips = view->preview_row()->findChildren<QLabel*>("previewChip");
    ASSERT_EQ(chips.size(), 1);
    EXPECT_EQ(chips[0]->text().toStdString(), "予算会議");
}

TEST_F(ChatScreen, WithoutModelsTheSelectorSaysSoAndIsDisabled) {
    local_models.clear();
    auto& desktop = start();
    desktop.main_window()->navigate(3);
    auto* view = desktop.chat_view();
    ASSERT_TRUE(eventually([&] { return combo_value(view->model_selector()) == "__no_models__"; }));
    EXPECT_FALSE(view->model_selector()->isEnabled());
    // No internal id and no API key for the local engine; the entry is short enough for 1280 × 720.
    EXPECT_EQ(status(view),
              "⚠️ ローカルAI (Ollama) からモデルを取得できません。Ollama が起動しているか、設定の Ollama のアドレスを確認"
              "してください");
    EXPECT_EQ(view->model_selector()->currentText().toStdString(), "⚠️ モデルがありません");

    // The engine answers again (its address fixed): the next look at the list takes the word away.
    local_models = {"gemma4:e2b"};
    clear_model_cache();
    desktop.main_window()->navigate(0);
    desktop.main_window()->navigate(3);
    ASSERT_TRUE(eventually([&] { return view->model_selector()->isEnabled(); }));
    EXPECT_EQ(status(view), "待機中...");
}

// The real client against an address where no Ollama listens: the window says so in Japanese.
TEST_F(ChatScreen, AnOllamaThatIsNotRunningIsNamedInJapanese) {
    add("予算会議", "営業");
    // Only the client is replaced. The model list still comes from the fakes, so the selector
    // becomes enabled although no server answers.
    auto o = options();
    o.chat.make_client = [](const std::string&) {
        return std::make_unique<llm::OllamaLocalClient>("http://127.0.0.1:9");  // nothing listens there
    };
    window = std::make_unique<QMainWindow>();
    window->show();
    app = std::make_unique<DesktopApp>(window.get(), o);
    app->main_window()->navigate(3);
    auto* view = app->chat_view();
    ASSERT_TRUE(eventually([&] { return view->projects_loaded() && view->model_selector()->isEnabled(); }));
    view->input()->setText(QStringLiteral("予算は？"));
    view->send();
    ASSERT_TRUE(eventually([&] { return status(view) == "エラー発生"; }));
    ASSERT_EQ(view->messages().size(), 2u);
    EXPECT_EQ(view->messages()[1]->text().toStdString(),
              "エラーが発生しました: Ollamaが起動していません。Ollamaアプリを起動してください。");
}

TEST_F(ChatScreen, ADocumentsChipNamesThePagesOrSheetsCited) {
    store::MeetingRecord pdf, meeting;
    pdf.id = 7;
    pdf.title = "就業規則.pdf";
    pdf.source_type = "document";
    pdf.file_path = "/k/就業規則.pdf";
    meeting.id = 8;
    meeting.title = "予算会議";
    ChatMessage answer(QStringLiteral("答え"), false);
    answer.set_sources({pdf, meeting}, {}, {{"2ページ", "5ページ"}, {}});
    const auto chips = answer.sources()->findChildren<QPushButton*>("sourceChip");
    ASSERT_EQ(chips.size(), 2);
    EXPECT_TRUE(chips[0]->text().startsWith(QStringLiteral("就業規則.pdf（2ページ、5ページ） · "))) << chips[0]->text().toStdString();
    EXPECT_TRUE(chips[0]->text().endsWith(QStringLiteral(" · 資料")));
    EXPECT_TRUE(chips[1]->text().startsWith(QStringLiteral("予算会議 · ")));
}
