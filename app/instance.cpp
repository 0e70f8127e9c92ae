/*
 * Carries the single-instance protocol over a local socket: the running instance listens, and a
 * later process sends one message and leaves. EncodeInstanceMessage frames each message and
 * TakeInstanceMessage parses it. Read calls the parser repeatedly on a per-connection buffer, kept
 * as a socket property between readyRead signals. Both sides check the uid of the socket file and
 * of the peer process before exchanging anything. The socket path comes from a hash of the
 * configuration folder.
 */
#include "app/instance.h"

#include "app/instance_folder.h"
#include "core/paths.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QVariant>

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace nuvar {

namespace {

// This is the longest accepted command line without its newline, so bytes that never reach a
// newline cannot pile up in the buffer beyond it.
constexpr int kMaxLine = 64;

} // namespace

std::optional<TInstanceMessage> TakeInstanceMessage(QByteArray& buf) {
    const qsizetype nl = buf.indexOf('\n');
    if (nl < 0) {
        if (buf.size() > kMaxLine) throw std::invalid_argument("message line too long");
        return std::nullopt;
    }
    // A line of exactly 64 bytes is still accepted; a 65-byte line is refused whether or not its
    // newline has arrived yet.
    if (nl > kMaxLine) throw std::invalid_argument("message line too long");
    const QByteArray line = buf.left(nl).trimmed();
    TInstanceMessage m;
    if (line == "USER 129") {
        m.kind = TInstanceMessage::mQuit;
    } else if (line == "USER 130") {
        m.kind = TInstanceMessage::mShow;
    } else if (line.startsWith("COPYDATA ")) {
        bool ok = false;
        // The 9 skips "COPYDATA " (eight letters and a space). The byte count must parse as an
        // integer from 0 to kMaxCopyData.
        const int n = line.mid(9).toInt(&ok);
        if (!ok || n < 0 || n > TInstanceServer::kMaxCopyData)
            throw std::invalid_argument("bad COPYDATA length");
        // For an incomplete payload nothing is removed, so the header is parsed again on the next
        // call. For example, "COPYDATA 5\nab" waits; once "cde" arrives, the five bytes are taken
        // and anything after them stays for the next message.
        if (buf.size() < nl + 1 + n) return std::nullopt;
        m.kind = TInstanceMessage::mCopyData;
        m.data = buf.mid(nl + 1, n);
        buf.remove(0, nl + 1 + n);
        return m;
    } else {
        throw std::invalid_argument("unknown message");
    }
    buf.remove(0, nl + 1);
    return m;
}

QByteArray EncodeInstanceMessage(const TInstanceMessage& m) {
    switch (m.kind) {
    case TInstanceMessage::mQuit:
        return "USER 129\n";
    case TInstanceMessage::mShow:
        return "USER 130\n";
    case TInstanceMessage::mCopyData:
        // The length counts bytes, not characters, matching the byte count that
        // TakeInstanceMessage reads.
        return "COPYDATA " + QByteArray::number(m.data.size()) + "\n" + m.data;
    }
    return {};
}

QString InstanceSocketPath(const QString& name, QString* why) {
    if (name.isEmpty()) return {};
    if (name.contains(QLatin1Char('/'))) return name;
    std::string reason;
    const std::string folder = InstanceFolder(&reason);
    if (folder.empty()) {
        if (why) *why = QString::fromStdString(reason);
        return {};
    }
    return QString::fromStdString(folder) + QLatin1Char('/') + name;
}

QString InstanceServerName() {
    // One instance per user and configuration: a test run with its own NUVAR_HOME does not
    // talk to the user's window.
    const QByteArray dir = QByteArray::fromStdString(Paths::ConfigDir());
    // Twelve hex digits of the folder's SHA-256 keep the name short while still telling
    // configuration folders apart; the uid is part of the name as well.
    const QByteArray h = QCryptographicHash::hash(dir, QCryptographicHash::Sha256).toHex().left(12);
    return InstanceSocketPath(
        QStringLiteral("nuvar-%1-%2").arg(::getuid()).arg(QString::fromLatin1(h)));
}

TInstanceServer::TInstanceServer(QObject* parent) : QObject(parent), fTrusted(::getuid()) {}

TInstanceServer::~TInstanceServer() {
    if (fServer) fServer->close();
}

bool TInstanceServer::Listen(const QString& name) {
    QString why;
    const QString path = InstanceSocketPath(name, &why);
    if (path.isEmpty()) {
        fError = QStringLiteral("No private folder for the instance socket: ") + why;
        return false;
    }
    const std::string file = path.toStdString();
    struct stat st {};
    std::string owner;
    // Only an existing file is checked: a missing one is fine, while a non-socket or another
    // user's socket ends the attempt here.
    if (::lstat(file.c_str(), &st) == 0 && !SocketIsOwnedBy(file, fTrusted, &owner)) {
        // Not ours to use, nor to remove.
        fError = QString::fromStdString(owner);
        return false;
    }
    {
        QLocalSocket probe;
        probe.connectToServer(path);
        // A live server on the path means another instance is running; the peer uid decides which
        // error is reported.
        if (probe.waitForConnected(300)) {
            const auto peer = PeerUid(static_cast<int>(probe.socketDescriptor()));
            fError = peer == fTrusted ? QStringLiteral("Another instance is running")
                                      : QStringLiteral("The instance socket is served by "
                                                       "another user");
            probe.abort();
            return false;
        }
    }
    // Nobody answers: a socket file left by a dead instance is ours to remove.
    QLocalServer::removeServer(path);
    fServer = new QLocalServer(this);
    // The socket gets access for the user only.
    fServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (!fServer->listen(path)) {
        fError = fServer->errorString();
        delete fServer;
        fServer = nullptr;
        return false;
    }
    connect(fServer, &QLocalServer::newConnection, this, &TInstanceServer::Accept);
    return true;
}

QString TInstanceServer::ServerName() const {
    return fServer ? fServer->fullServerName() : QString();
}

void TInstanceServer::Accept() {
    // Every pending connection is taken in turn, since one newConnection signal may stand for
    // several.
    while (QLocalSocket* s = fServer->nextPendingConnection()) {
        if (PeerUid(static_cast<int>(s->socketDescriptor())) != fTrusted) {
            // Someone else's process: nothing of it is read.
            s->abort();
            s->deleteLater();
            continue;
        }
        connect(s, &QLocalSocket::readyRead, this, [this, s] { Read(s); });
        connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        // Data already buffered is read now rather than left waiting for a later readyRead.
        if (s->bytesAvailable() > 0) Read(s);
    }
}

void TInstanceServer::Read(QLocalSocket* s) {
    // The unparsed rest of earlier reads is kept on the socket itself, so each connection has its
    // own buffer, which goes away when the socket is deleted.
    QByteArray buf = s->property("nuvarBuffer").toByteArray() + s->readAll();
    try {
        while (auto m = TakeInstanceMessage(buf))
            if (OnMessage) OnMessage(*m);
    } catch (const std::exception&) {
        // A malformed message ends the connection; messages taken earlier in this same read have
        // already been delivered.
        s->setProperty("nuvarBuffer", QByteArray());
        s->abort();
        return;
    }
    s->setProperty("nuvarBuffer", buf);
}

bool TInstanceServer::Send(const QString& name, const TInstanceMessage& m, int timeoutMs) {
    return Send(name, m, timeoutMs, ::getuid());
}

bool TInstanceServer::Send(const QString& name, const TInstanceMessage& m, int timeoutMs,
                           uid_t trusted) {
    const QString path = InstanceSocketPath(name);
    // Our message goes only to a socket of ours, served by a process of ours.
    if (path.isEmpty() || !SocketIsOwnedBy(path.toStdString(), trusted)) return false;
    QLocalSocket s;
    s.connectToServer(path);
    if (!s.waitForConnected(timeoutMs)) return false;
    // The owner of the socket file was checked before connecting; this also checks the process
    // actually serving it.
    if (PeerUid(static_cast<int>(s.socketDescriptor())) != trusted) {
        s.abort();
        return false;
    }
    s.write(EncodeInstanceMessage(m));
    const bool ok = s.waitForBytesWritten(timeoutMs);
    s.disconnectFromServer();
    // This waits only when the disconnect did not finish at once; the result depends on the write
    // alone.
    if (s.state() != QLocalSocket::UnconnectedState) s.waitForDisconnected(timeoutMs);
    return ok;
}

} // namespace nuvar
