#include "ui/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "core/logging.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/network.h"

namespace kesmira::ui {

namespace {

constexpr int CONNECT_TIMEOUT_MS = 2000;
constexpr int ANSWER_TIMEOUT_MS = 10000;  // the window may be busy painting a screen
constexpr int LOCK_TIMEOUT_MS = 10000;    // another start that is claiming at the same moment
// Counted from the moment a connection is accepted, not from its last byte, so a slow sender is
// cut off too.
constexpr int IDLE_CONNECTION_MS = 5000;
constexpr qsizetype MAX_REQUEST_BYTES = 64 * 1024;  // a path and a little JSON

std::string text(const QString& value) {
    return value.toStdString();
}

// In English for the log and the command line (Qt's own texts follow the user's language).
std::string describe(QLocalSocket::LocalSocketError error) {
    switch (error) {
        case QLocalSocket::ConnectionRefusedError: return "connection refused";
        case QLocalSocket::PeerClosedError: return "the window closed the connection";
        case QLocalSocket::ServerNotFoundError: return "no socket there";
        case QLocalSocket::SocketAccessError: return "no access to the socket";
        case QLocalSocket::SocketResourceError: return "out of sockets";
        case QLocalSocket::SocketTimeoutError: return "timed out";
        case QLocalSocket::DatagramTooLargeError: return "message too large";
        case QLocalSocket::ConnectionError: return "connection error";
        case QLocalSocket::UnsupportedSocketOperationError: return "unsupported operation";
        case QLocalSocket::OperationError: return "operation not possible now";
        case QLocalSocket::UnknownSocketError: break;
    }
    return "unknown socket error";
}

std::string describe(QAbstractSocket::SocketError error) {
    switch (error) {
        case QAbstractSocket::AddressInUseError: return "the address is in use";
        case QAbstractSocket::SocketAccessError: return "no access to the socket's folder";
        case QAbstractSocket::SocketResourceError: return "out of sockets";
        case QAbstractSocket::HostNotFoundError: return "the name is not a valid socket name";
        default: return "socket error " + std::to_string(static_cast<int>(error));
    }
}

// Whether the other end of the connection runs as this user; anything else is logged.
bool peer_is_this_user(QLocalSocket& socket, const char* who) {
    const auto uid = platform::local_socket_peer_uid(static_cast<std::intptr_t>(socket.socketDescriptor()));
    if (uid && *uid == platform::current_uid()) return true;
    KLOG_WARNING("SingleInstance: {} runs as {}, not as this user (uid {}); nothing is exchanged with it", who,
                 uid ? "uid " + std::to_string(*uid) : std::string("an unknown user"), platform::current_uid());
    return false;
}

// The longest path a Unix-domain socket address holds.
constexpr size_t MAX_SOCKET_PATH_BYTES = 107;

}  // namespace

SingleInstance::SingleInstance(const std::filesystem::path& data_dir, QObject* parent) : QObject(parent) {
    auto path = socket_path(data_dir, &problem_);
    if (path) path_ = *path;
}

SingleInstance::~SingleInstance() = default;  // the server removes its socket as it closes

std::optional<QString> SingleInstance::socket_path(const std::filesystem::path& data_dir, std::string* problem) {
    // Never a shared folder such as /tmp, where anyone can take a name first: the user's runtime
    // folder when it is theirs alone, else a private folder in their own data folder (su, sudo and
    // ssh without a login session leave XDG_RUNTIME_DIR unset, or set to another user's).
    const auto absolute = std::filesystem::absolute(data_dir).lexically_normal();
    std::filesystem::path dir;
    if (const auto runtime = platform::get_env_nonempty("XDG_RUNTIME_DIR");
        runtime && std::filesystem::path(*runtime).is_absolute() && platform::is_private_dir(*runtime)) {
        dir = *runtime;
    } else {
        dir = absolute / "run";
        if (auto why = platform::make_private_dir(dir)) {
            if (problem != nullptr) *problem = "no private folder for the window's socket: " + *why;
            return std::nullopt;
        }
    }
    // The name tells windows of different data folders apart.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(absolute.string()), QCryptographicHash::Sha256).toHex().left(16);
    const auto path = dir / ("kesmira-" + digest.toStdString() + ".socket");
    if (path.native().size() > MAX_SOCKET_PATH_BYTES) {
        if (problem != nullptr) *problem = "the window's socket path is too long for the system: " + path.string();
        return std::nullopt;
    }
    return QFile::decodeName(path.c_str());
}

SingleInstance::Claim SingleInstance::claim(const WindowRequest& request) {
    if (path_.isEmpty()) return Claim::Failed;  // problem_ says why
    // Two starts at the same moment must not both decide that nobody listens.
    QLockFile lock(path_ + QStringLiteral(".lock"));
    if (!lock.tryLock(LOCK_TIMEOUT_MS)) {
        problem_ = "another start of the window holds " + text(path_) + ".lock";
        return Claim::Failed;
    }
    switch (hand_over(request)) {
        case Handover::Taken:
            return Claim::HandedOver;
        case Handover::Failed:
            return Claim::Failed;
        case Handover::NobodyListens:
            break;
    }
    return listen() ? Claim::Listening : Claim::Failed;
}

SingleInstance::Handover SingleInstance::hand_over(const WindowRequest& request) {
    QLocalSocket socket;
    socket.connectToServer(path_);
    if (!socket.waitForConnected(CONNECT_TIMEOUT_MS)) {
        const auto error = socket.error();
        if (error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError) {
            return Handover::NobodyListens;
        }
        problem_ = "cannot reach the running window at " + text(path_) + ": " + describe(error);
        return Handover::Failed;
    }
    // Only a window of this user is told which file to open; another's socket is replaced.
    if (!peer_is_this_user(socket, "The process listening on the window's socket")) {
        socket.abort();
        return Handover::NobodyListens;
    }
    // The path's bytes go as base64: a name that is not UTF-8 must arrive as it is.
    QJsonObject message;
    message.insert(QStringLiteral("open"),
                   request.open_file ? QJsonValue(QString::fromLatin1(
                                           QByteArray::fromStdString(request.open_file->native()).toBase64()))
                                     : QJsonValue());
    socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    QByteArray answer;
    const QDeadlineTimer deadline(ANSWER_TIMEOUT_MS);
    while (!answer.contains('\n') && answer.size() < 64) {
        if (!socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) break;
        answer += socket.readAll();
    }
    if (answer.trimmed() != "ok") {
        problem_ = answer.isEmpty() ? "the running window did not answer" : "the running window refused the request";
        return Handover::Failed;
    }
    KLOG_INFO("SingleInstance: Handed {} to the running window",
              request.open_file ? request.open_file->string() : "nothing");
    return Handover::Taken;
}

bool SingleInstance::listen() {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Nobody of this user answered on it: a window that crashed left it (or another user's process
    // took the name). Only a socket is ours to replace.
    std::error_code ec;
    const std::filesystem::path socket_file(QFile::encodeName(path_).toStdString());
    if (std::filesystem::is_socket(socket_file, ec)) {
        KLOG_WARNING("SingleInstance: Replacing the socket of a window that ended without closing it: {}",
                     socket_file.string());
        QLocalServer::removeServer(path_);
    }
    if (!server_->listen(path_)) {
        problem_ = "cannot listen on " + text(path_) + ": " + describe(server_->serverError());
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    KLOG_INFO("SingleInstance: Listening for later starts on {}", text(path_));
    return true;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!peer_is_this_user(*socket, "A later start")) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_request(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A start that says nothing is not waited for.
        QTimer::singleShot(IDLE_CONNECTION_MS, socket, [socket] { socket->abort(); });
    }
}

void SingleInstance::read_request(QLocalSocket* socket) {
    QByteArray buffer = socket->property("received").toByteArray() + socket->readAll();
    if (buffer.size() > MAX_REQUEST_BYTES) {
        KLOG_WARNING("SingleInstance: Dropped a request of over {} bytes", MAX_REQUEST_BYTES);
        socket->abort();
        return;
    }
    const auto end = buffer.indexOf('\n');
    if (end < 0) {
        socket->setProperty("received", buffer);
        return;
    }
    socket->setProperty("received", QByteArray());
    const QJsonDocument document = QJsonDocument::fromJson(buffer.left(end));
    const QJsonValue open =
        document.isObject() ? document.object().value(QStringLiteral("open")) : QJsonValue(QJsonValue::Undefined);
    WindowRequest request;
    bool valid = document.isObject() && (open.isNull() || open.isString());
    if (valid && open.isString()) {
        const auto decoded =
            QByteArray::fromBase64Encoding(open.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        std::filesystem::path file(decoded ? (*decoded).toStdString() : std::string());
        valid = decoded && file.is_absolute() && file.native().find('\0') == std::string::npos;
        request.open_file = std::move(file);
    }
    if (!valid) {
        KLOG_WARNING("SingleInstance: Dropped a request that is not a file to open");
        socket->write("refused\n");
        socket->disconnectFromServer();
        return;
    }
    socket->write("ok\n");
    socket->flush();
    socket->disconnectFromServer();
    KLOG_INFO("SingleInstance: A later start asks to open {}",
              request.open_file ? request.open_file->string() : "the window");
    deliver(request);
}

void SingleInstance::set_receiver(std::function<void(const WindowRequest&)> receiver) {
    receiver_ = std::move(receiver);
    // The queue is emptied before the first call, so requests go out once, in order of arrival,
    // and a call back into this object cannot change the list being walked. An empty receiver puts
    // them back in the queue.
    for (const auto& request : std::exchange(waiting_, {})) deliver(request);
}

void SingleInstance::deliver(const WindowRequest& request) {
    if (receiver_) {
        receiver_(request);
    } else {
        waiting_.push_back(request);
    }
}

}  // namespace kesmira::ui
