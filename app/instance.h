// The single-instance local socket: messages from other processes to the running main window,
// readable by the user only. A message is one line:
//   "USER 129"        end the application
//   "USER 130"        show, restore and raise the window, keep it on top
//   "COPYDATA <n>"    followed by n bytes of UTF-8 text, shown in a message box
// Anything else is refused and the connection closed.
#pragma once

#include <QObject>
#include <QString>

#include <sys/types.h>

#include <functional>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace nuvar {

struct TInstanceMessage {
    enum Kind { mQuit, mShow, mCopyData } kind = mShow;
    QByteArray data;
};

// One message taken from the front of buf (removed there); nullopt while it is incomplete.
// Throws std::invalid_argument for a malformed message.
std::optional<TInstanceMessage> TakeInstanceMessage(QByteArray& buf);
QByteArray EncodeInstanceMessage(const TInstanceMessage& m);

// The socket name of this user and configuration folder: a full path in the user's private
// folder (see instance_folder.h); empty when there is no such folder.
QString InstanceServerName();
// Where the socket of `name` lives: a name with a "/" as it stands, a bare name in the user's
// private folder; empty when there is no such folder (the reason in why).
QString InstanceSocketPath(const QString& name, QString* why = nullptr);

class TInstanceServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxCopyData = 64 * 1024;

    explicit TInstanceServer(QObject* parent = nullptr);
    ~TInstanceServer() override;

    // Listens under the name; a stale socket of a dead instance is removed. False when another
    // instance answers, the socket cannot be made, or a socket of that name belongs to another
    // user (it is neither used nor removed).
    bool Listen(const QString& name);
    QString ServerName() const;
    QString LastError() const { return fError; }
    // Connections from processes of other users are closed unread. Our own uid unless set.
    void TrustUid(uid_t uid) { fTrusted = uid; }

    // Sends a message to a running instance of user `trusted` (default: ours); false when none
    // answers, or when the socket or the process behind it belongs to someone else.
    static bool Send(const QString& name, const TInstanceMessage& m, int timeoutMs = 1000);
    static bool Send(const QString& name, const TInstanceMessage& m, int timeoutMs, uid_t trusted);

    std::function<void(const TInstanceMessage&)> OnMessage;

private:
    void Accept();
    void Read(QLocalSocket* s);

    QLocalServer* fServer = nullptr;
    QString fError;
    uid_t fTrusted;
};

} // namespace nuvar
