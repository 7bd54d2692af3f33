// Runs against the real Secret Service that scripts/test starts (gnome-keyring in a private D-Bus
// session); without it the keyring cases are skipped.
#include <gtest/gtest.h>

#include <random>

#include "platform/secret_store.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace std::chrono_literals;

namespace {

// Joins two random numbers, so that entries left in the keyring by an earlier run do not get in
// the way of the first lookup, which expects nothing.
std::string unique_account() {
    std::random_device device;
    return "test/" + std::to_string(device()) + std::to_string(device());
}

}  // namespace

TEST(LibsecretStore, StoresLooksUpReplacesAndErasesInTheRealKeyring) {
    if (!test::keyring_expected()) GTEST_SKIP() << "no Secret Service started for this run";
    auto store = platform::make_system_secret_store("kesmira-tests");
    const auto account = unique_account();
    EXPECT_EQ(store->lookup(account), std::nullopt);

    // The letters outside ASCII check that the value comes back byte for byte.
    store->store(account, "test key", "sk-ünïcode-123");
    EXPECT_EQ(store->lookup(account), "sk-ünïcode-123");
    // A second store under the same account replaces the value; the lookup must not find the first
    // one again.
    store->store(account, "test key", "second");
    EXPECT_EQ(store->lookup(account), "second");

    // Another application name is another namespace.
    EXPECT_EQ(platform::make_system_secret_store("kesmira-other")->lookup(account), std::nullopt);

    store->erase(account);
    EXPECT_EQ(store->lookup(account), std::nullopt);
    // Erasing an account that has no entry is not an error.
    EXPECT_NO_THROW(store->erase(account));
}

TEST(LibsecretStore, UnreachableServiceFailsFastWithAReasonAndStaysFailed) {
    test::TempDir dir;
    // The socket path lies in a fresh, empty folder, so nothing can be listening there.
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    test::ScopedEnv display("DISPLAY", std::nullopt);
    auto store = platform::make_system_secret_store("kesmira-tests", 3s);

    const auto start = std::chrono::steady_clock::now();
    try {
        store->lookup("anything");
        // Reached only if lookup returned normally, as an exception would have gone straight to
        // the handler.
        FAIL() << "lookup should fail without a D-Bus session";
    } catch (const platform::SecretStoreError& e) {
        EXPECT_NE(std::string(e.what()).find("Secret Service"), std::string::npos) << e.what();
    }
    EXPECT_THROW(store->store("anything", "label", "value"), platform::SecretStoreError);
    // Both calls together must end within 8 s, though the store was created with 3 s and nothing
    // ever answers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}
