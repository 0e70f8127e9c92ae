#include "app/instance.h"

#include "core/paths.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QVariant>

#include <stdexcept>
#include <unistd.h>

namespace nuvar {

namespace {

constexpr int kMaxLine = 64;

} // namespace

std::optional<TInstanceMessage> TakeInstanceMessage(QByteArray& buf) {
    const qsizetype nl = buf.indexOf('\n');
    if (nl < 0) {
        if (buf.size() > kMaxLine) throw std::invalid_argument("message line too long");
        return std::nullopt;
    }
    if (nl > kMaxLine) throw std::invalid_argument("message line too long");
    const QByteArray line = buf.left(nl).trimmed();
    TInstanceMessage m;
    if (line == "USER 129") {
        m.kind = TInstanceMessage::mQuit;
    } else if (line == "USER 130") {
        m.kind = TInstanceMessage::mShow;
    } else if (line.startsWith("COPYDATA ")) {
        bool ok = false;
        const int n = line.mid(9).toInt(&ok);
        if (!ok || n < 0 || n > TInstanceServer::kMaxCopyData)
            throw std::invalid_argument("bad COPYDATA length");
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
        return "COPYDATA " + QByteArray::number(m.data.size()) + "\n" + m.data;
    }
    return {};
}

QString InstanceServerName() {
    // One instance per user and configuration: a test run with its own NUVAR_HOME does not
    // talk to the user's window.
    const QByteArray dir = QByteArray::fromStdString(Paths::ConfigDir());
    const QByteArray h = QCryptographicHash::hash(dir, QCryptographicHash::Sha256).toHex().left(12);
    return QStringLiteral("nuvar-%1-%2").arg(::getuid()).arg(QString::fromLatin1(h));
}

TInstanceServer::TInstanceServer(QObject* parent) : QObject(parent) {}

TInstanceServer::~TInstanceServer() {
    if (fServer) fServer->close();
}

bool TInstanceServer::Listen(const QString& name) {
    {
        QLocalSocket probe;
        probe.connectToServer(name);
        if (probe.waitForConnected(300)) {
            fError = QStringLiteral("Another instance is running");
            return false;
        }
    }
    // Nobody answers: a socket file left by a dead instance is ours to remove.
    QLocalServer::removeServer(name);
    fServer = new QLocalServer(this);
    fServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (!fServer->listen(name)) {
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
    while (QLocalSocket* s = fServer->nextPendingConnection()) {
        connect(s, &QLocalSocket::readyRead, this, [this, s] { Read(s); });
        connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        if (s->bytesAvailable() > 0) Read(s);
    }
}

void TInstanceServer::Read(QLocalSocket* s) {
    QByteArray buf = s->property("nuvarBuffer").toByteArray() + s->readAll();
    try {
        while (auto m = TakeInstanceMessage(buf))
            if (OnMessage) OnMessage(*m);
    } catch (const std::exception&) {
        s->setProperty("nuvarBuffer", QByteArray());
        s->abort();
        return;
    }
    s->setProperty("nuvarBuffer", buf);
}

bool TInstanceServer::Send(const QString& name, const TInstanceMessage& m, int timeoutMs) {
    QLocalSocket s;
    s.connectToServer(name);
    if (!s.waitForConnected(timeoutMs)) return false;
    s.write(EncodeInstanceMessage(m));
    const bool ok = s.waitForBytesWritten(timeoutMs);
    s.disconnectFromServer();
    if (s.state() != QLocalSocket::UnconnectedState) s.waitForDisconnected(timeoutMs);
    return ok;
}

} // namespace nuvar
