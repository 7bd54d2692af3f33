/*
 * Drives the settings screen through its own widgets and checks each effect where it lands: the
 * config object, the config file, the history database, the model list or the clipboard. The tests
 * enter through open(), which starts the app and returns the view once it has loaded; anything a
 * test wants present at load is therefore set before that call. Work that finishes later is
 * awaited with eventually() before its result is read. Many checks compare the Japanese wording on
 * screen, so changing a text in the view means changing it here too.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "core/whisper_cache_move.h"
#include "speech/hub_model_cache.h"
#include "store/glossary.h"
#include "support/office_fixtures.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/settings_view.h"
#include "window_fixture.h"

using namespace kesmira;
using namespace kesmira::ui;
using test::eventually;
namespace fs = std::filesystem;

namespace {

class SettingsScreen : public test::WindowTest {
protected:
    // Goes to the screen by position, so the first check catches a reordered navigation where
    // index 4 leads elsewhere. Waiting for loaded() keeps tests from reading widgets that are
    // still being filled. Both checks are EXPECT, so the pointer is returned even when one fails.
    SettingsView* open() {
        auto& desktop = start();
        desktop.main_window()->navigate(4);
        auto* view = desktop.settings_view();
        EXPECT_EQ(desktop.main_window()->current_screen(), view);
        EXPECT_TRUE(eventually([&] { return view->loaded(); }));
        return view;
    }
    // Takes each name from the row's "model" property, not from a label. Callers compare the
    // result with a whole vector, so the order of the rows counts as well.
    static std::vector<std::string> model_names(SettingsView* view) {
        std::vector<std::string> names;
        for (auto* row : view->model_list()->findChildren<QWidget*>("modelRow")) names.push_back(row->property("model").toString().toStdString());
        return names;
    }
    // Looks the child up again on each try, because the dialog may not exist yet when the wait
    // begins. After a timeout the result can be null, or a widget that exists but is not shown;
    // the object name is printed with the failure.
    template <typename T = QDialog>
    T* dialog(QWidget* view, const char* name) {
        T* found = nullptr;
        EXPECT_TRUE(eventually([&] { return (found = view->findChild<T*>(name)) != nullptr && found->isVisible(); })) << name;
        return found;
    }
};

}  // namespace

TEST_F(SettingsScreen, ProviderSettingsSaveTogetherAndTurnLocalSmartOff) {
    // Switched on before the view loads, so that the false read after saving can only come from
    // the change of provider.
    config.set_local_smart_enabled(true);
    auto* view = open();
    EXPECT_FALSE(view->save_button()->isEnabled());
    // isVisibleTo(view) leaves aside whether the window itself is on screen and asks only whether
    // something below the view hides the group.
    EXPECT_TRUE(view->ollama_group()->isVisibleTo(view));
    EXPECT_FALSE(view->gemini_group()->isVisibleTo(view));

    // Choosing the cloud provider shows its masked key field and lets the change be saved.
    view->provider_dropdown()->setCurrentIndex(1);
    // setCurrentIndex() does not send activated(), which Qt keeps for a choice made by the user,
    // so the signal is sent by hand to play that choice.
    emit view->provider_dropdown()->activated(1);
    EXPECT_TRUE(view->save_button()->isEnabled());
    EXPECT_FALSE(view->ollama_group()->isVisibleTo(view));
    EXPECT_TRUE(view->gemini_group()->isVisibleTo(view));
    EXPECT_EQ(view->api_key_field()->echoMode(), QLineEdit::Password);
    view->api_key_field()->findChild<QAction*>("revealKey")->trigger();
    EXPECT_EQ(view->api_key_field()->echoMode(), QLineEdit::Normal);

    // The two fields belong to different providers, and the Ollama group is hidden by now. One
    // click must still store both: the key under gemini_api and the address under ollama_local.
    view->api_key_field()->setText(QStringLiteral("AIza-test-key"));
    view->base_url_field()->setText(QStringLiteral("http://localhost:11500"));
    view->save_button()->click();
    ASSERT_TRUE(eventually([&] { return snack(view) == "設定を保存しました"; }));
    EXPECT_FALSE(view->save_button()->isEnabled());
    auto& saved = *app->config();
    EXPECT_EQ(saved.get_active_provider(), "gemini_api");
    EXPECT_FALSE(saved.get_local_smart_enabled());
    EXPECT_EQ(saved.get_provider_config("ollama_local")["base_url"], "http://localhost:11500");
    EXPECT_EQ(saved.get_provider_config("gemini_api")["api_key"], "AIza-test-key");
    // And on disk, without the key.
    EXPECT_EQ(ConfigManager(dir / "config.json").get_active_provider(), "gemini_api");
    // Searches the raw text of the file, so the key would be found under whatever name it was
    // written. The check on the running config above shows that the key was really accepted.
    EXPECT_EQ(test::read_file(dir / "config.json").find("AIza-test-key"), std::string::npos);
}

TEST_F(SettingsScreen, ABaseUrlOffThisMachineIsRefusedBesideTheField) {
    auto* view = open();
    auto& saved = *app->config();
    const auto before = saved.get_provider_config("ollama_local");
    // Each address fails in its own way: another host, no URL at all, and the right host with the
    // wrong scheme.
    for (const char* url : {"http://192.168.1.20:11434", "not a url", "ftp://localhost:11434"}) {
        view->base_url_field()->setText(QString::fromUtf8(url));
        // setText() does not send textEdited(), so it is sent by hand. From the second round on,
        // this shows that typing clears the error left by the previous click.
        emit view->base_url_field()->textEdited(view->base_url_field()->text());
        EXPECT_FALSE(view->base_url_error()->isVisibleTo(view));
        view->save_button()->click();
        EXPECT_TRUE(view->base_url_error()->isVisibleTo(view)) << url;
        EXPECT_TRUE(view->base_url_error()->text().contains(QStringLiteral("127.0.0.1")));
    }
    // The refusal must come before a save begins: three clicks leave the counter at 0, and the
    // stored settings equal the copy taken at the start.
    EXPECT_EQ(view->saves_started(), 0);
    EXPECT_EQ(saved.get_provider_config("ollama_local"), before);
}

TEST_F(SettingsScreen, CacheMoveAsksFirstShowsItsProgressAndItsResult) {
    auto* view = open();
    auto* mode = view->cache_mode_dropdown();
    EXPECT_EQ(combo_value(mode), "app_local");
    // Choosing the mode already in force must not open the question.
    view->on_cache_mode_chosen("app_local");
    EXPECT_EQ(view->findChild<QDialog*>("cacheMoveDialog"), nullptr);

    // The box is changed before the handler runs, as it would be after a real choice. That gives
    // Cancel something to undo: the box has to go from "shared" back to "app_local".
    set_combo_value(mode, "shared");
    view->on_cache_mode_chosen("shared");
    auto* ask = dialog(view, "cacheMoveDialog");
    ASSERT_NE(ask, nullptr);
    ask->findChild<QPushButton*>("cacheMoveCancel")->click();
    EXPECT_EQ(combo_value(mode), "app_local");
    EXPECT_EQ(app->config()->get_whisper_cache_mode(), "app_local");

    set_combo_value(mode, "shared");
    view->on_cache_mode_chosen("shared");
    ask = dialog(view, "cacheMoveDialog");
    ask->findChild<QPushButton*>("cacheMoveRun")->click();
    // Read straight after the click, with no waiting: the move must already count as running, and
    // the dropdown must be locked so that no second move can be chosen meanwhile.
    EXPECT_TRUE(view->migrating());
    EXPECT_FALSE(mode->isEnabled());
    auto* result = dialog(view, "cacheResultDialog");
    ASSERT_NE(result, nullptr);
    // Compares only the first four characters, so whatever follows them in the title may vary.
    EXPECT_EQ(result->findChild<QLabel*>("resultTitle")->text().left(4).toStdString(), "移行完了");
    // By the time the result is shown, the running state must have ended and the dropdown must be
    // usable again.
    EXPECT_FALSE(view->migrating());
    EXPECT_TRUE(mode->isEnabled());
    EXPECT_FALSE(view->progress_group()->isVisibleTo(view));
    EXPECT_EQ(app->config()->get_whisper_cache_mode(), "shared");
    EXPECT_EQ(combo_value(mode), "shared");
    EXPECT_TRUE(fs::exists(dir / "shared-cache" / hub_repo_folder_name(WHISPER_HUB_REPO_ID)));
    result->findChild<QPushButton*>("resultOk")->click();
}

TEST_F(SettingsScreen, ModelsAreListedAndDeletedOnlyAfterTheQuestion) {
    local_models = {"gemma4:e2b", "qwen3:4b"};
    auto* view = open();
    view->tabs()->setCurrentIndex(2);
    ASSERT_TRUE(eventually([&] { return model_names(view) == local_models; }));
    // Rows count from 0, so at(1) is "qwen3:4b", the name the question must repeat.
    auto* row = view->model_list()->findChildren<QWidget*>("modelRow").at(1);
    row->findChild<QToolButton*>("deleteModel")->click();
    auto* ask = dialog(view, "deleteModelDialog");
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->findChild<QLabel*>("deleteModelText")->text().toStdString(), "「qwen3:4b」を削除しますか？");
    ask->findChild<QPushButton*>("deleteModelCancel")->click();
    EXPECT_EQ(models_list().size(), 2u);

    // The row is looked up afresh, so the test does not depend on the old widget outliving the
    // cancelled question.
    row = view->model_list()->findChildren<QWidget*>("modelRow").at(1);
    row->findChild<QToolButton*>("deleteModel")->click();
    dialog(view, "deleteModelDialog")->findChild<QPushButton*>("deleteModelConfirm")->click();
    ASSERT_TRUE(eventually([&] { return model_names(view) == std::vector<std::string>{"gemma4:e2b"}; }));
    // Checked apart from the rows, so that a model which merely disappears from the screen does
    // not pass.
    EXPECT_EQ(models_list(), std::vector<std::string>{"gemma4:e2b"});
}

TEST_F(SettingsScreen, KnowledgeSyncLogCopyAndDataFolderDoWhatTheySay) {
    auto* view = open();
    // The folder comes from the picker and is saved; the sync then reports what changed.
    fs::create_directories(dir / "knowledge");
    test::write_file(dir / "knowledge" / "手順書.md", "# 経費精算の手順\n\n申請は月末までに行う。");
    view->findChild<QToolButton*>("pickKnowledge")->click();
    answer_folder(QString::fromStdString((dir / "knowledge").string()));
    ASSERT_TRUE(eventually([&] { return !view->knowledge_field()->text().isEmpty(); }));
    // The field and the config are awaited separately, because the sync must not start before the
    // chosen folder has been saved.
    ASSERT_TRUE(eventually([&] { return app->config()->get_knowledge_dir() == (dir / "knowledge").string(); }));
    view->findChild<QPushButton*>("syncKnowledge")->click();
    ASSERT_TRUE(eventually([&] { return view->sync_status()->text().startsWith(QStringLiteral("✅")); }))
        << view->sync_status()->text().toStdString();
    EXPECT_TRUE(view->sync_status()->text().contains(QStringLiteral("+1")));
    // The imported note is counted as a meeting in the history, hence 1 although no meeting was
    // added.
    EXPECT_EQ(history.count_meetings(), 1);
    // A file that is left out is named, with why, in Japanese.
    test::write_file(dir / "knowledge" / "鍵付き <社外秘>.pdf", test::pdf_bytes({std::vector<std::string>{"秘密"}}, {.locked = true}));
    view->findChild<QPushButton*>("syncKnowledge")->click();
    ASSERT_TRUE(eventually([&] { return view->sync_status()->text().contains(QStringLiteral("取り込めなかったファイル: 1 件")); }))
        << view->sync_status()->text().toStdString();
    // The angle brackets in the file name must arrive as typed, neither swallowed as markup nor
    // escaped.
    EXPECT_TRUE(view->sync_status()->text().contains(QStringLiteral("・鍵付き <社外秘>.pdf: パスワードで保護されています")))
        << view->sync_status()->text().toStdString();
    // Still 1 after the second sync: the unchanged note is not added twice and the locked PDF
    // leaves no entry.
    EXPECT_EQ(history.count_meetings(), 1);

    // The newest log's last 200 lines, read from its end.
    fs::create_directories(dir / "logs");
    test::write_file(dir / "logs" / "app_old.json", "old\n");
    std::string text;
    for (int i = 1; i <= 300; ++i) text += "line " + std::to_string(i) + "\n";
    test::write_file(dir / "logs" / "app_new.json", text);
    // Both files were written moments apart, so the old one is set back an hour to make the order
    // by time certain. By name "app_new" sorts before "app_old", so taking the last name would
    // pick the wrong log.
    fs::last_write_time(dir / "logs" / "app_old.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_EQ(view->findChild<QPushButton*>("copyLogs")->text().toStdString(), "ログをコピー（最新200行）");
    view->findChild<QPushButton*>("copyLogs")->click();
    // Of 300 lines the last 200 run from 300 - 200 + 1 = 101 to 300. The copied text ends without
    // the file's final line break.
    ASSERT_TRUE(eventually([&] { return QApplication::clipboard()->text().startsWith(QStringLiteral("line 101\n")); }));
    EXPECT_TRUE(QApplication::clipboard()->text().endsWith(QStringLiteral("line 300")));

    view->findChild<QPushButton*>("openDataFolder")->click();
    EXPECT_EQ(opened_urls, std::vector<std::string>{(dir / "data").string()});
}

TEST_F(SettingsScreen, TheGlossaryTabAddsAndRemovesTermsAndSaysWhatIsWrongInJapanese) {
    // Added before the view opens, so that its project is there when the glossary tab loads its
    // choices.
    history.add_meeting({.title = "定例", .transcript = "…", .project_name = "開発 計画"});
    auto* view = open();
    auto* panel = view->glossary();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(eventually([&] { return panel->pending() == 0; }));
    // The projects in use are offered after the list for every meeting.
    ASSERT_EQ(panel->project_dropdown()->count(), 2);
    EXPECT_EQ(panel->project_dropdown()->itemText(1).toStdString(), "開発 計画");

    panel->term_field()->setText(QStringLiteral("東和精機"));
    panel->reading_field()->setText(QStringLiteral("とうわせいき"));
    panel->add_button()->click();
    // pending() at 0 only says that no work is outstanding; the row count shows that the term was
    // added.
    ASSERT_TRUE(eventually([&] { return panel->pending() == 0 && panel->table()->rowCount() == 1; }));
    // The reading was typed in hiragana and comes back in katakana. The project choice was left at
    // its first entry, which stands for all meetings.
    EXPECT_EQ(panel->table()->item(0, 1)->text().toStdString(), "トウワセイキ");
    EXPECT_EQ(panel->table()->item(0, 2)->text().toStdString(), "すべての会議");

    panel->term_field()->setText(QStringLiteral("ルミナス計画"));
    panel->project_dropdown()->setCurrentIndex(1);
    panel->add_button()->click();
    ASSERT_TRUE(eventually([&] { return panel->pending() == 0 && panel->table()->rowCount() == 2; }));
    // A second Glossary opened on the same database file reads what was stored, not what the table
    // shows. Asking for one project returns its own term and the shared one, so 2.
    const auto stored = store::Glossary((dir / "history.db").string()).terms_for("開発 計画");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].term, "ルミナス計画");  // the project's own term first

    // A reading in Latin letters is refused, in Japanese, and nothing is added.
    panel->term_field()->setText(QStringLiteral("真壁"));
    panel->reading_field()->setText(QStringLiteral("makabe"));
    panel->add_button()->click();
    // A refusal leaves the row count as it was, so the wait is for the status text instead.
    ASSERT_TRUE(eventually([&] { return panel->pending() == 0 && !panel->status()->text().isEmpty(); }));
    EXPECT_EQ(panel->status()->text().toStdString(), "読みはひらがなかカタカナで入力してください。");
    EXPECT_EQ(panel->table()->rowCount(), 2);

    // Every control says what it is.
    for (QWidget* control : std::initializer_list<QWidget*>{panel->term_field(), panel->reading_field(),
                                                            panel->project_dropdown(), panel->add_button(),
                                                            panel->remove_button(), panel->table()}) {
        EXPECT_FALSE(control->accessibleName().isEmpty()) << control->objectName().toStdString();
        EXPECT_FALSE(control->toolTip().isEmpty()) << control->objectName().toStdString();
    }

    panel->table()->selectRow(0);
    ASSERT_TRUE(panel->remove_button()->isEnabled());
    // Kept before the click, because afterwards row 0 holds the remaining term.
    const std::string removed = panel->table()->item(0, 0)->text().toStdString();
    panel->remove_button()->click();
    ASSERT_TRUE(eventually([&] { return panel->pending() == 0 && panel->table()->rowCount() == 1; }));
    EXPECT_NE(panel->table()->item(0, 0)->text().toStdString(), removed);
}
