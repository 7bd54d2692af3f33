#pragma once
// One window per user and data folder. The first window listens on a local socket named after
// its data folder; a later start hands its request (a file to pick, or only "come to the front")
// to that window and ends, so two windows never share one store and one settings file. A socket
// left by a window that crashed is noticed (nobody answers on it) and replaced. Both ends check
// that the other runs as the same user before anything is exchanged.
// UI thread only; needs the QApplication. claim() blocks for at most a few seconds.
#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace kesmira::ui {

struct WindowRequest {
    std::optional<std::filesystem::path> open_file;  // absolute
};

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `data_dir`: what the window is single for (its settings and store live there).
    explicit SingleInstance(const std::filesystem::path& data_dir, QObject* parent = nullptr);
    ~SingleInstance() override;

    enum class Claim {
        Listening,   // no other window: this one takes the requests of later starts
        HandedOver,  // a running window took `request`; this start has nothing more to do
        Failed,      // see problem()
    };
    Claim claim(const WindowRequest& request);
    const std::string& problem() const { return problem_; }

    // Requests of later starts, on the UI thread; those that come before a receiver is set wait.
    void set_receiver(std::function<void(const WindowRequest&)> receiver);

    // The socket of the window for `data_dir`, in a folder only this user may enter (made so when
    // it is the user's own); nothing, and why in `problem`, when there is no such folder.
    static std::optional<QString> socket_path(const std::filesystem::path& data_dir, std::string* problem = nullptr);

private:
    enum class Handover { Taken, NobodyListens, Failed };
    Handover hand_over(const WindowRequest& request);
    bool listen();
    void accept();
    void read_request(QLocalSocket* socket);
    void deliver(const WindowRequest& request);

    QString path_;
    std::string problem_;
    QLocalServer* server_ = nullptr;
    std::function<void(const WindowRequest&)> receiver_;
    std::vector<WindowRequest> waiting_;
};

}  // namespace kesmira::ui
