/*
 * Learns the focused window's PID on KDE by having KWin run a script that calls back into an
 * object on this process's bus connection. The constructor writes the script, registers that
 * object and watches for KWin's owner; an owner change then clears the state and, if there is a
 * new owner, starts the asynchronous calls that load and run the script. Their reply handlers
 * remember the owner they asked and give up when it has changed. Incoming reports are checked
 * against the same owner before they reach the stored PID and onChange.
 */
#include "platform/wayland/KWinFocus.h"

#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <chrono>
#include <climits>
#include <string>

#include "platform/StandardOutput.h"

namespace reroder {
namespace {

// The path and interface are also written into the script in place of its placeholders;
// introspect() spells out the interface and method again and has to be kept in step.
const QString kPath = QStringLiteral("/org/reroder/Reroder/Focus");
const QString kInterface = QStringLiteral("org.reroder.Reroder.Focus");
const QString kReport = QStringLiteral("Report");
const QString kScriptingPath = QStringLiteral("/Scripting");
const QString kScriptingInterface = QStringLiteral("org.kde.kwin.Scripting");
// An unload at shut-down waits at most this long for a KWin that has stopped answering.
constexpr int kUnloadTimeoutMs = 1000;
// How often and how long a KWin that has just come is asked to load the script.
constexpr std::chrono::milliseconds kLoadRetry{100};
// Counts the retries after the first call: 100 of them, 100 ms apart, give a new KWin about 10
// seconds plus the time its replies take.
constexpr int kLoadAttempts = 100;

void say(const QString& line) {
    writeLine(line.toStdString());
}

std::optional<pid_t> pidFrom(const QVariant& value) {
    bool ok = false;
    const qlonglong pid = value.toLongLong(&ok);
    if (!ok || pid <= 0 || pid > INT_MAX) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// A D-Bus name made of letters, digits and underscores, as KWin's plugin names are.
QString pluginPart(QString text) {
    for (QChar& c : text) {
        if (!c.isLetterOrNumber()) c = u'_';
    }
    return text;
}

}  // namespace

const QString KWinFocus::kService = QStringLiteral("org.kde.KWin");

// The object the script calls. Qt may hand it messages on its D-Bus thread: each is taken over to the
// main thread, where the source's state lives, before anything is read.
class KWinFocus::Receiver final : public QDBusVirtualObject {
public:
    explicit Receiver(KWinFocus& source) : source_(source) {}

    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.reroder.Reroder.Focus\"><method name=\"Report\">"
            "<arg name=\"pid\" type=\"i\" direction=\"in\"/></method></interface>");
    }

    // True means the message is taken and the block below answers it; false leaves Qt to reply
    // with an error. An empty interface passes because D-Bus lets a method call leave it out.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage || message.member() != kReport ||
            (!message.interface().isEmpty() && message.interface() != kInterface)) {
            return false;
        }
        // Message and connection are captured by copy, as this function may have returned before
        // the block runs. Qt drops a block still queued when the source is destroyed, so it never
        // meets a dead receiver.
        QMetaObject::invokeMethod(&source_, [this, message, connection] {
            // Both sides are unique bus names, not org.kde.KWin; the empty check refuses everybody
            // while no KWin is known.
            if (source_.kwinOwner_.isEmpty() || message.service() != source_.kwinOwner_) {
                connection.send(message.createErrorReply(QDBusError::AccessDenied,
                                                         QStringLiteral("Only KWin reports the focus here")));
                return;
            }
            connection.send(message.createReply());
            source_.report(message.arguments().size() == 1 ? pidFrom(message.arguments().front()) : std::nullopt);
        });
        return true;
    }

private:
    KWinFocus& source_;
};

// Members are initialised in the order the class declares them: bus_ has to precede pluginName_,
// which reads the connection's name from it. Process 1234 on connection ":1.42" gets
// "reroder_focus_1234_1_42".
KWinFocus::KWinFocus(QDBusConnection bus)
    : bus_(std::move(bus)),
      pluginName_(QStringLiteral("reroder_focus_%1%2").arg(getpid()).arg(pluginPart(bus_.baseService()))),
      folder_((qEnvironmentVariable("XDG_RUNTIME_DIR").isEmpty() ? QDir::tempPath()
                                                                 : qEnvironmentVariable("XDG_RUNTIME_DIR")) +
              QStringLiteral("/reroder-kwin-XXXXXX")),
      receiver_(std::make_unique<Receiver>(*this)) {
    if (!bus_.isConnected()) return;
    QFile resource(QStringLiteral(":/kwin/focus.js"));
    QFile script(folder_.filePath(QStringLiteral("focus.js")));
    if (!folder_.isValid() || !resource.open(QIODevice::ReadOnly) || !script.open(QIODevice::WriteOnly) ||
        script.write(QString::fromUtf8(resource.readAll())
                         .replace(QStringLiteral("@SERVICE@"), bus_.baseService())
                         .replace(QStringLiteral("@PATH@"), kPath)
                         .replace(QStringLiteral("@INTERFACE@"), kInterface)
                         .toUtf8()) < 0) {
        say(QStringLiteral("Cannot write the KWin script into %1: native Wayland windows are not seen")
                .arg(folder_.path()));
        return;
    }
    // KWin opens the file itself, so the bytes have to leave QFile's buffer before a load is sent.
    script.close();
    scriptPath_ = script.fileName();
    if (!bus_.registerVirtualObject(kPath, receiver_.get())) {
        say(QStringLiteral("Cannot register %1 on the session bus: native Wayland windows are not seen").arg(kPath));
        return;
    }
    watcher_ = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) { ownerChanged(owner); });
    // The owner as it is now; a change the watcher reports first wins.
    auto* asked =
        new QDBusPendingCallWatcher(bus_.interface()->asyncCall(QStringLiteral("GetNameOwner"), kService), this);
    connect(asked, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QString> reply = *call;
        // With KWin absent the reply is an error, and the watcher tells when it comes. If the
        // watcher was first, a second ownerChanged() would load the script again.
        if (reply.isValid() && kwinOwner_.isEmpty()) ownerChanged(reply.value());
    });
}

// The script is unloaded while the object it calls still exists, and the path is unregistered
// before receiver_ is destroyed, so the bus keeps no pointer to a dead object.
KWinFocus::~KWinFocus() {
    unload();
    if (bus_.isConnected()) bus_.unregisterObject(kPath);
}

// The new owner is stored first, so late replies from the old one fail their comparison. A script
// ends with the KWin that ran it, hence loaded_ is cleared without an unload.
void KWinFocus::ownerChanged(const QString& owner) {
    kwinOwner_ = owner;
    loaded_ = false;
    loadAttempts_ = 0;
    report(std::nullopt);
    if (!owner.isEmpty()) load();
}

void KWinFocus::load() {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kwinOwner_, kScriptingPath, kScriptingInterface, QStringLiteral("loadScript"));
    call << scriptPath_ << pluginName_;
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    const QString owner = kwinOwner_;
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, owner](QDBusPendingCallWatcher* reply) {
        reply->deleteLater();
        if (owner != kwinOwner_) return;  // that KWin has gone; its successor gets a load of its own
        const QDBusPendingReply<int> id = *reply;
        // KWin takes its name on the bus before it offers scripting: ask again for a while.
        if (id.isError() && id.error().type() == QDBusError::UnknownObject && loadAttempts_ < kLoadAttempts) {
            ++loadAttempts_;
            QTimer::singleShot(kLoadRetry, this, [this, owner] {
                if (owner == kwinOwner_) load();
            });
            return;
        }
        if (!id.isValid() || id.value() < 0) {
            say(QStringLiteral("KWin did not load Reroder's script (%1): native Wayland windows are not seen")
                    .arg(id.isValid() ? QStringLiteral("refused") : id.error().message()));
            return;
        }
        // Set before run(), because a script that was loaded but fails to run still has to be
        // unloaded.
        loaded_ = true;
        run(id.value(), true);
    });
}

// KWin 6 puts a loaded script at /Scripting/Script<id>, KWin 5 at /<id>.
void KWinFocus::run(int scriptId, bool kwin6Path) {
    const QString path =
        kwin6Path ? QStringLiteral("/Scripting/Script%1").arg(scriptId) : QStringLiteral("/%1").arg(scriptId);
    const QDBusMessage call =
        QDBusMessage::createMethodCall(kwinOwner_, path, QStringLiteral("org.kde.kwin.Script"), QStringLiteral("run"));
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    const QString owner = kwinOwner_;
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, owner, scriptId, kwin6Path](QDBusPendingCallWatcher* reply) {
                reply->deleteLater();
                if (owner != kwinOwner_ || !reply->isError()) return;
                // Any error on the first path leads to the second: id 3 is tried at
                // /Scripting/Script3, then at /3. Passing false ends the chain there.
                if (kwin6Path) {
                    run(scriptId, false);
                } else {
                    say(QStringLiteral("KWin did not run Reroder's script (%1): native Wayland windows are not seen")
                            .arg(reply->error().message()));
                }
            });
}

void KWinFocus::report(std::optional<pid_t> pid) {
    // Focus moving between two windows of one process leaves the PID equal, so onChange stays
    // silent.
    if (pid == pid_) return;
    pid_ = pid;
    if (onChange) onChange();
}

void KWinFocus::unload() {
    if (!loaded_ || kwinOwner_.isEmpty()) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kwinOwner_, kScriptingPath, kScriptingInterface, QStringLiteral("unloadScript"));
    call << pluginName_;
    // Blocks until KWin answers or the time limit passes, so that the destructor normally
    // unregisters the object only after the script is gone. The result is ignored.
    bus_.call(call, QDBus::Block, kUnloadTimeoutMs);
    loaded_ = false;
}

}  // namespace reroder
