#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <atomic>
#include <stdexcept>

#include "qt_application.h"
#include "support/store_env.h"
#include "ui/qt_translations.h"
#include "ui/ui_utils.h"

using namespace kesmira;
using namespace kesmira::ui;
using test::eventually;

namespace {

class ModelLists : public ::testing::Test, protected test::WithApplication, protected test::StoreEnv {
protected:
    void SetUp() override { clear_model_cache(); }
    void TearDown() override {
        workers.wait();
        clear_model_cache();
    }
    std::vector<std::string> options() {
        std::vector<std::string> keys;
        for (int i = 0; i < dropdown.count(); ++i) keys.push_back(dropdown.itemData(i).toString().toStdString());
        return keys;
    }
    // Fetches through a counting fake that answers `answer` or throws `error`.
    void sync(const std::string& provider, std::function<void(const std::string&)> on_empty = {}) {
        sync_llm_models(workers, config, provider, &dropdown, &status, std::move(on_empty), [this](const std::string&) {
            ++fetches;
            if (!error.empty()) throw std::runtime_error(error);
            return answer;
        });
    }
    bool loaded() {
        return eventually([&] { return dropdown.isEnabled(); });
    }

    WorkerThreads workers;
    QComboBox dropdown;
    QLabel status{"準備完了"};
    std::vector<std::string> answer{"llama3:8b", "gemma4:e2b"};
    std::string error;
    std::atomic<int> fetches{0};
};

}  // namespace

TEST_F(ModelLists, AFetchedListIsCachedUntilClearedAndSelectsTheLastModel) {
    config.set_last_model("gemma4:e2b", "ollama_local");
    sync("ollama_local");
    // While the list loads: one disabled entry and the loading status.
    EXPECT_EQ(options(), std::vector<std::string>{"loading"});
    EXPECT_EQ(status.text().toStdString(), "📡 ollama_local の利用可能モデルを取得中...");
    ASSERT_TRUE(loaded());
    EXPECT_EQ(options(), answer);
    EXPECT_EQ(combo_value(&dropdown), "gemma4:e2b");
    EXPECT_EQ(status.text().toStdString(), "準備完了");  // the remembered text is back

    // Within the hour: filled at once, nothing asked.
    answer = {"other:1b"};
    sync("ollama_local");
    EXPECT_EQ(options(), (std::vector<std::string>{"llama3:8b", "gemma4:e2b"}));
    EXPECT_TRUE(dropdown.isEnabled());
    EXPECT_EQ(fetches, 1);

    clear_model_cache("gemini_api");  // not cached: nothing changes
    sync("ollama_local");
    EXPECT_EQ(fetches, 1);
    clear_model_cache("ollama_local");
    sync("ollama_local");
    ASSERT_TRUE(loaded());
    EXPECT_EQ(fetches, 2);
    EXPECT_EQ(options(), std::vector<std::string>{"other:1b"});
    EXPECT_EQ(combo_value(&dropdown), "other:1b");  // the last model is not offered: the first one
}

TEST_F(ModelLists, FailuresAndEmptyAnswersFallBackAndAreAskedAgain) {
    // 60 characters, Japanese included: the status keeps the first 40 characters, not bytes.
    error = "接続できません: " + std::string(51, 'e');
    sync("ollama_local");
    ASSERT_TRUE(loaded());
    EXPECT_EQ(options(), std::vector<std::string>{"gemma4:e2b"});
    EXPECT_EQ(status.text().toStdString(), "⚠️ ollama_local モデル取得失敗: 接続できません: " + std::string(31, 'e'));

    error.clear();
    answer.clear();
    std::string told;
    sync("gemini_api", [&](const std::string& provider) { told = provider; });
    ASSERT_TRUE(eventually([&] { return !told.empty(); }));
    EXPECT_EQ(told, "gemini_api");
    EXPECT_EQ(options(), std::vector<std::string>{"loading"});  // left to the callback

    sync("gemini_api");
    ASSERT_TRUE(loaded());
    EXPECT_EQ(options(), std::vector<std::string>{"gemini-2.0-flash"});
    EXPECT_EQ(fetches, 3);  // neither the failure nor the empty answer was cached
}

TEST(Debouncer, RunsOnlyTheLastActionOnceAfterTheQuietTime) {
    test::application();
    Debouncer debouncer(50);
    std::vector<int> ran;
    for (int i = 1; i <= 3; ++i) debouncer.run([&ran, i] { ran.push_back(i); });
    ASSERT_TRUE(eventually([&] { return !ran.empty(); }));
    EXPECT_EQ(ran, std::vector<int>{3});
    EXPECT_FALSE(debouncer.pending());  // nothing else will fire

    debouncer.run([&ran] { ran.push_back(4); });
    EXPECT_TRUE(debouncer.pending());
    debouncer.cancel();
    EXPECT_FALSE(debouncer.pending());
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, std::vector<int>{3});
}

// Qt's own file dialog, as every folder and file choice of the window shows it.
TEST(QtTranslations, QtsOwnDialogsSpeakJapanese) {
    auto& app = test::application();
    ASSERT_TRUE(install_qt_translations(app));
    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    auto* look_in = dialog.findChild<QLabel*>("lookInLabel");
    ASSERT_NE(look_in, nullptr);
    EXPECT_NE(look_in->text(), QStringLiteral("Look in:"));
    auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(buttons, nullptr);
    ASSERT_NE(buttons->button(QDialogButtonBox::Cancel), nullptr);
    EXPECT_TRUE(buttons->button(QDialogButtonBox::Cancel)->text().contains(QStringLiteral("キャンセル")))
        << buttons->button(QDialogButtonBox::Cancel)->text().toStdString();
}

