#pragma once
// A private settings file, meeting store and event bus for one test, with the log captured.
// A fixture inherits it; members declared after it may use `dir`.
#include "core/config_manager.h"
#include "core/event_bus.h"
#include "store/history_manager.h"
#include "support/test_support.h"

namespace kesmira::test {

struct StoreEnv {
    TempDir dir;
    LogCapture log;
    ConfigManager config{ConfigManager::Options{.config_path = dir / "config.json",
                                                .secret_store = std::make_shared<FakeSecretStore>()}};
    store::HistoryManager history{(dir / "history.db").string()};
    EventBus registry;
    AppEventBus bus{registry};
};

}  // namespace kesmira::test
