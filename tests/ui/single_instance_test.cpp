/*
 * Checks how several starts of the app find one another through a Unix socket: where the socket
 * file lies, who may enter its folder, and whether claim() ends in Listening, HandedOver or
 * Failed. It also checks that a process of another user neither receives a request nor gets one
 * delivered. Those cases fork a child that takes on the "nobody" account, which works only as
 * root; otherwise they are skipped. The window under test lives on the test's own thread, so waits
 * there must keep processing events while a child or a second thread plays the other side.
 */
#include <gtest/gtest.h>

#include <QLocalSocket>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/paths.h"
#include "qt_application.h"
#include "support/test_support.h"
#include "ui/single_instance.h"

using namespace kesmira;
using namespace kesmira::ui;
using test::eventually;
namespace fs = std::filesystem;

namespace {

struct Account {
    uid_t uid;
    gid_t gid;
};

// Another user to act as, when this test runs as root; nothing otherwise.
std::optional<Account> other_user() {
    // Only root may take on another uid or give a folder away with chown.
    if (::geteuid() != 0) return std::nullopt;
    const passwd* nobody = ::getpwnam("nobody");
    // A "nobody" mapped to uid 0 would be root again and no different user, so it counts as having
    // none.
    if (nobody == nullptr || nobody->pw_uid == 0) return std::nullopt;
    return Account{nobody->pw_uid, nobody->pw_gid};
}

// symlink_status() describes a link itself and not its target, so a link put in place of a folder
// is not judged by the folder it points to.
fs::perms mode_of(const fs::path& path) {
    return fs::symlink_status(path).permissions() & fs::perms::mask;
}

// When lstat() fails the result is (uid_t)-1, which is no real account, so a missing file never
// matches the current user.
uid_t owner_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// Gives an empty path when there is no place for a socket. The tests also rely on socket_path()
// creating the folder, since they look at its mode, or move a file into it, before any claim().
fs::path socket_file(const fs::path& data) {
    const auto path = SingleInstance::socket_path(data);
    return path ? fs::path(path->toStdString()) : fs::path();
}

// A process of another user, forked from this one; it runs `body` (system calls only) as that
// user and hands back one number through a pipe.
class OtherUserProcess {
public:
    // The child works on a copy of this process's memory, so nothing `body` changes in captured
    // variables reaches the test; only the number sent through the pipe does. `body` keeps to
    // system calls because fork() copies just the calling thread, and a lock held by another one
    // would stay locked. The child leaves with _exit(), so no destructors or exit handlers of the
    // test run in it.
    OtherUserProcess(const Account& account, const std::function<long()>& body) {
        if (::pipe(result_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(result_[0]);
            // Sent when the change of user fails, so that it cannot be mistaken for the 0 or the
            // small negative codes the bodies return.
            long value = -100;
            // The uid goes last: without root's rights the process could no longer change its
            // groups. Setting the real, effective and saved ids leaves no way back.
            if (::setgroups(0, nullptr) == 0 && ::setresgid(account.gid, account.gid, account.gid) == 0 &&
                ::setresuid(account.uid, account.uid, account.uid) == 0) {
                value = body();
            }
            (void)!::write(result_[1], &value, sizeof value);
            ::_exit(0);
        }
        ::close(result_[1]);
    }
    ~OtherUserProcess() {
        // The guard matters because kill() with -1 would signal every process it may reach. The
        // child may still be waiting in poll(), so it is killed first and then reaped, leaving no
        // zombie.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(result_[0]);
    }
    // The number, once the process has sent it (within the deadline, events processed meanwhile).
    std::optional<long> result(int timeout_ms = 20000) {
        std::optional<long> value;
        eventually(
            [&] {
                // A timeout of 0 returns at once, which lets eventually() process events between
                // tries; a window on this thread may have to react before the child can finish.
                pollfd ready{result_[0], POLLIN, 0};
                if (::poll(&ready, 1, 0) != 1) return false;
                long v = 0;
                // If the child ends without writing, poll() reports the closed pipe and read()
                // returns 0, so the wait stops early and the result stays empty.
                if (::read(result_[0], &v, sizeof v) == sizeof v) value = v;
                return true;
            },
            timeout_ms);
        return value;
    }

private:
    int result_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// Reads from `fd` until the other end closes or 20 s pass; the number of bytes read.
long bytes_until_closed(int fd) {
    long total = 0;
    char buffer[256];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 20000) != 1) return total;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return total;
        total += n;
    }
}

sockaddr_un address_of(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds into a zeroed struct, so the path stays
    // terminated. A longer path would be cut, so the test paths have to fit.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

class SingleInstanceTest : public ::testing::Test, protected test::WithApplication {
protected:
    test::TempDir dir;
    // Built from `dir`, which must therefore stay declared first. The space and the Japanese
    // letters take such paths through every test here.
    fs::path data = dir / "データ フォルダ";
    test::LogCapture log;
};

TEST_F(SingleInstanceTest, TheSocketLivesInAFolderOnlyThisUserMayEnter) {
    // The runtime folder is used only when it is this user's alone; anything else falls back to a
    // private folder in the data folder, never to a shared one.
    const auto runtime = dir / "runtime";
    const auto other = other_user();
    struct Case {
        const char* name;
        // A function and not a plain value, because the folder must be made after the loop has
        // cleared the previous case. An empty optional leaves the variable unset, which differs
        // from an empty string.
        std::function<std::optional<std::string>()> runtime_dir;  // the variable's value
        bool uses_runtime;
    };
    const std::vector<Case> cases{
        {"unset", [] { return std::nullopt; }, false},
        {"empty", [] { return std::string(); }, false},
        {"private",
         [&] {
             fs::create_directories(runtime);
             // Set explicitly, since the mode create_directories() gives depends on the umask.
             fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
             return runtime.string();
         },
         true},
        {"open to others",
         [&] {
             fs::create_directories(runtime);
             fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec,
                             fs::perm_options::replace);
             return runtime.string();
         },
         false},
        {"relative", [] { return std::string("run"); }, false},
        {"missing", [&] { return (dir / "no such folder").string(); }, false},
        {"another user's (a /tmp/runtime-<user> made first by someone else)",
         [&]() -> std::optional<std::string> {
             fs::create_directories(runtime);
             // The same mode as in the "private" case, so the owner is all that differs.
             fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
             if (other && ::chown(runtime.c_str(), other->uid, other->gid) != 0) return std::nullopt;
             return runtime.string();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Both folders go before each case, so that no mode or owner is carried over from the one
        // before.
        fs::remove_all(runtime, ec);
        fs::remove_all(data, ec);
        if (std::string(c.name).starts_with("another") && !other) continue;  // needs root to make one
        const test::ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_dir());
        const auto socket = socket_file(data);
        ASSERT_FALSE(socket.empty());
        EXPECT_EQ(socket.parent_path(), c.uses_runtime ? runtime : data / "run");
        EXPECT_EQ(mode_of(socket.parent_path()), fs::perms::owner_all);
        EXPECT_EQ(owner_of(socket.parent_path()), ::getuid());
    }
}

TEST_F(SingleInstanceTest, AFolderOpenToOthersIsRepairedAndAnotherUsersIsRefused) {
    const test::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    const auto run = data / "run";
    fs::create_directories(run);
    // Open to all but owned by this user, so claim() is expected to narrow the mode to the owner
    // and go on.
    fs::permissions(run, fs::perms::all, fs::perm_options::replace);
    {
        SingleInstance instance(data);
        EXPECT_EQ(instance.claim({}), SingleInstance::Claim::Listening) << instance.problem();
        EXPECT_EQ(mode_of(run), fs::perms::owner_all);
    }

    // A link in its place is not followed.
    fs::remove_all(run);
    const auto elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    // The target would pass by itself, being private and this user's own, so the failure can only
    // come from the link.
    fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory_symlink(elsewhere, run);
    {
        SingleInstance instance(data);
        EXPECT_EQ(instance.claim({}), SingleInstance::Claim::Failed);
        EXPECT_NE(instance.problem().find(run.string() + " is not a folder"), std::string::npos) << instance.problem();
        // Nothing may have been created through the link either.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
    fs::remove(run);

    const auto other = other_user();
    if (!other) GTEST_SKIP() << "another user's folder can only be made as root";
    // In contrast to an open mode, a foreign owner is not repaired: claim() fails and names the
    // uid.
    fs::create_directories(run);
    ASSERT_EQ(::chown(run.c_str(), other->uid, other->gid), 0);
    SingleInstance instance(data);
    EXPECT_EQ(instance.claim({}), SingleInstance::Claim::Failed);
    EXPECT_NE(instance.problem().find(run.string() + " belongs to another user (uid " + std::to_string(other->uid)),
              std::string::npos)
        << instance.problem();
}

TEST_F(SingleInstanceTest, AListenerOfAnotherUserGetsNothingAndThisStartOpensItsOwnWindow) {
    const auto other = other_user();
    if (!other) GTEST_SKIP() << "acting as another user needs root";
    const test::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    // The other user binds a socket where it may, and it is then moved to this user's name: the
    // kernel still connects to the other user's process.
    const auto shared = dir / "shared";
    fs::create_directories(shared);
    // Others get only the execute bit here: they can pass through to "shared" but not list the
    // folder.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
    fs::permissions(shared, fs::perms::all, fs::perm_options::replace);
    const auto bound = shared / "s";
    const auto target = socket_file(data);
    ASSERT_FALSE(target.empty());
    // The negative codes tell which step failed: -1 bind, -2 listen, -3 nobody connected within 20
    // s, -4 accept. After a connection the result is the number of bytes received.
    OtherUserProcess listener(*other, [&]() -> long {
        const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = address_of(bound);
        if (::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
        if (::listen(server, 4) != 0) return -2;
        pollfd ready{server, POLLIN, 0};
        if (::poll(&ready, 1, 20000) != 1) return -3;
        const int connection = ::accept(server, nullptr, nullptr);
        return connection < 0 ? -4 : bytes_until_closed(connection);
    });
    ASSERT_TRUE(test::wait_until([&] { return fs::is_socket(bound); }));
    // The rename keeps the same socket, so a connection to the new name reaches the child that
    // bound the old one.
    fs::rename(bound, target);

    SingleInstance instance(data);
    const fs::path file = dir / "定例 会議.wav";
    EXPECT_EQ(instance.claim({.open_file = file}), SingleInstance::Claim::Listening) << instance.problem();
    // 0 proves two things: this start did connect, as the child would otherwise report -3, and it
    // closed without sending the file's path.
    EXPECT_EQ(listener.result(), 0L) << "the other user's process must receive no byte";
    EXPECT_TRUE(log.has("runs as uid " + std::to_string(other->uid) + ", not as this user")) << log.everything();
    EXPECT_EQ(owner_of(target), ::getuid()) << "this window listens in its place";
}

TEST_F(SingleInstanceTest, ARequestFromAnotherUserIsNotHeard) {
    const auto other = other_user();
    if (!other) GTEST_SKIP() << "acting as another user needs root";
    const test::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    SingleInstance instance(data);
    ASSERT_EQ(instance.claim({}), SingleInstance::Claim::Listening) << instance.problem();
    int delivered = 0;
    instance.set_receiver([&](const WindowRequest&) { ++delivered; });
    // Opened up only so that the other user can reach the socket at all.
    const auto target = socket_file(data);
    // Walks from the socket's folder up to and including the temporary folder and stops before its
    // parent. Only the execute bit is added, just enough to pass through.
    for (fs::path p = target.parent_path(); p != dir.path().parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(target, fs::perms::all, fs::perm_options::replace);

    OtherUserProcess sender(*other, [&]() -> long {
        const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = address_of(target);
        if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
        const char message[] = "{\"open\":\"L3RtcC94Lndhdg==\"}\n";  // /tmp/x.wav
        // The size less one leaves out the string's terminating zero, so the message ends with its
        // line break.
        if (::write(client, message, sizeof message - 1) < 0) return -2;
        return bytes_until_closed(client);
    });
    EXPECT_EQ(sender.result(), 0L) << "no answer to another user";
    // Read after result(), whose waiting has given the window the chance to process the
    // connection.
    EXPECT_EQ(delivered, 0);
    EXPECT_TRUE(log.has("A later start runs as uid " + std::to_string(other->uid))) << log.everything();
}

TEST_F(SingleInstanceTest, AHandedOverPathKeepsBytesThatAreNotUtf8) {
    const test::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    SingleInstance window(data);
    ASSERT_EQ(window.claim({}), SingleInstance::Claim::Listening) << window.problem();
    std::optional<WindowRequest> received;
    window.set_receiver([&](const WindowRequest& request) { received = request; });
    // A lone 0xE9 followed by a space is not valid UTF-8, so a path passed on as UTF-8 text would
    // lose that byte. The comparison at the end uses native(), which holds the raw bytes.
    const fs::path file = dir.path() / "caf\xe9 \xe4\xbc\x9a.wav";  // Latin-1 é, then UTF-8 会
    std::atomic<int> claim = -1;
    std::string problem;
    // The second start needs its own thread: claim() waits for the window's answer, and the window
    // can only answer while this thread processes events in eventually().
    std::thread later([&] {
        SingleInstance start(data);
        claim = static_cast<int>(start.claim({.open_file = file}));
        problem = start.problem();
    });
    EXPECT_TRUE(eventually([&] { return claim.load() >= 0; }));
    // Joined before `problem` is read, since that string, unlike `claim`, is not atomic.
    later.join();
    EXPECT_EQ(claim.load(), static_cast<int>(SingleInstance::Claim::HandedOver)) << problem;
    ASSERT_TRUE(received && received->open_file);
    EXPECT_EQ(received->open_file->native(), file.native());
}

}  // namespace
