/*
 * Settles at start-up whether this process becomes the window or passes its request on, then
 * serves later starts. claim() holds a lock file while hand_over() tries the socket as a client,
 * and turns to listen() only when nobody answers there. In the listening process accept() wires
 * each connection to read_request(), which answers it and gives the request to deliver(). Both
 * sides speak one line of JSON, answered by one line, "ok" or "refused". Each path that ends in
 * Claim::Failed first puts its reason in problem_.
 */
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
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "core/logging.h"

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

}  // namespace

SingleInstance::SingleInstance(const std::filesystem::path& data_dir, QObject* parent)
    : QObject(parent), path_(socket_path(data_dir)) {}

SingleInstance::~SingleInstance() = default;  // the server removes its socket as it closes

QString SingleInstance::socket_path(const std::filesystem::path& data_dir) {
    // The user's runtime folder is private to them; the name stays short for the socket address
    // and tells windows of different data folders apart.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) dir = QDir::tempPath();
    // Normalising works on the text alone: "/a/./b" and "/a/x/../b" both become "/a/b" and so
    // share a socket, while a symbolic link is not followed and counts as another folder.
    const QByteArray key = QByteArray::fromStdString(std::filesystem::absolute(data_dir).lexically_normal().string());
    // 16 hex digits keep 64 bits of the hash. With the prefix and suffix the file name adds 32
    // characters to the folder, however long the data folder's path is.
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16);
    return dir + QStringLiteral("/kesmira-") + QString::fromLatin1(digest) + QStringLiteral(".socket");
}

SingleInstance::Claim SingleInstance::claim(const WindowRequest& request) {
    // Two starts at the same moment must not both decide that nobody listens.
    QLockFile lock(path_ + QStringLiteral(".lock"));
    // The lock lives until claim() returns, so it covers both the question and the listening. A
    // second start waits here and then finds the first one's socket already in place.
    if (!lock.tryLock(LOCK_TIMEOUT_MS)) {
        problem_ = "another start of the window holds " + text(path_) + ".lock";
        return Claim::Failed;
    }
    // Only NobodyListens may go on to listen(), because that removes the socket file. Doing so
    // after a mere timeout would cut a living but busy window off from later starts.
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
        // Not found means there is no socket file; refused means the file is there but no process
        // listens on it. Any other error, a timeout included, leaves open whether a window is
        // running.
        if (error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError) {
            return Handover::NobodyListens;
        }
        problem_ = "cannot reach the running window at " + text(path_) + ": " + text(socket.errorString());
        return Handover::Failed;
    }
    QJsonObject message;
    message.insert(QStringLiteral("open"),
                   request.open_file ? QJsonValue(QFile::decodeName(request.open_file->c_str())) : QJsonValue());
    // Compact JSON escapes line breaks inside strings, so the first '\n' is sure to be the end of
    // the message, as in {"open":null} followed by '\n'.
    socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    QByteArray answer;
    const QDeadlineTimer deadline(ANSWER_TIMEOUT_MS);
    // Ends at a full line, at 64 bytes, at the deadline or when the other side closes. The
    // deadline is shared by all rounds, so an answer in pieces does not extend it; the lower bound
    // of 1 keeps the wait a short, finite one once the time is used up.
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
    // Must come before listen(), since the access rights are applied as the socket is created.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Nobody answered on it: a window that crashed left it. Only a socket is ours to replace.
    std::error_code ec;
    const std::filesystem::path socket_file(QFile::encodeName(path_).toStdString());
    // With the error code given, a missing file simply yields false instead of throwing.
    if (std::filesystem::is_socket(socket_file, ec)) {
        KLOG_WARNING("SingleInstance: Replacing the socket of a window that ended without closing it: {}",
                     socket_file.string());
        QLocalServer::removeServer(path_);
    }
    if (!server_->listen(path_)) {
        problem_ = "cannot listen on " + text(path_) + ": " + text(server_->errorString());
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    KLOG_INFO("SingleInstance: Listening for later starts on {}", text(path_));
    return true;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // The socket is also the timer's context object below, so once deleteLater has run the
        // pending abort is dropped and never touches a dead socket.
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_request(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A start that says nothing is not waited for.
        QTimer::singleShot(IDLE_CONNECTION_MS, socket, [socket] { socket->abort(); });
    }
}

void SingleInstance::read_request(QLocalSocket* socket) {
    // A request may arrive in pieces. What came so far is kept in a property of the socket itself,
    // so connections do not mix and the bytes go away with it.
    QByteArray buffer = socket->property("received").toByteArray() + socket->readAll();
    // Checked before looking for the line end, so a sender that never ends its line cannot make
    // the buffer grow on. Exactly 65536 bytes still pass.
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
    // A null "open" asks only for the window. A missing key gives Undefined, which is neither null
    // nor string, and is refused like text that is not a JSON object.
    bool valid = document.isObject() && (open.isNull() || open.isString());
    if (valid && open.isString()) {
        std::filesystem::path file(QFile::encodeName(open.toString()).toStdString());
        // A relative path would be resolved against this process's working folder, not the
        // sender's. An empty string is not absolute either and is refused.
        valid = file.is_absolute();
        request.open_file = std::move(file);
    }
    if (!valid) {
        KLOG_WARNING("SingleInstance: Dropped a request that is not a file to open");
        socket->write("refused\n");
        socket->disconnectFromServer();
        return;
    }
    // Answered before deliver(), so the later start does not wait while the receiver works. "ok"
    // therefore means the request was accepted, not that the file has been opened.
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
