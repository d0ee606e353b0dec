/*
 * Finds out which kind of tray the desktop offers and hands the answer to the waiting blocks. A
 * StatusNotifier host is taken as soon as D-Bus reports one, by property or by signal; an XEmbed
 * tray is looked for when the first wait is over, or later after a MANAGER message. Both lead to
 * becomeReady, which settles kind_ for good and ends the watching. If the first wait finds
 * neither, noHost runs and the watching goes on.
 */
#include "platform/qt/TrayHostWatch.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <algorithm>
#include <cstdlib>
#include <memory>

namespace reroder {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
// An XEmbed tray that appears late waits this long for a StatusNotifier host of the same panel.
constexpr std::chrono::milliseconds kXEmbedSettle{500};

// Qt's own connection to the X server, when it runs on X11. The xcb calls below are made on it, as
// Qt's native interface allows; they only read the tray selection and see the events Qt receives.
xcb_connection_t* qtX11Connection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Waits for the server's reply. The 0 lets the server create an atom that does not exist yet, so
// XCB_ATOM_NONE comes back only when the request fails.
xcb_atom_t internAtom(xcb_connection_t* connection, const QByteArray& name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, std::uint16_t(name.size()), name.constData());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The X screen of DISPLAY ("host:display.screen"), as trays and Qt take it.
int displayScreen() {
    const QString display = qEnvironmentVariable("DISPLAY");
    // Plain parsing: a regular expression here would bring in the expression compiler's pages.
    const QStringView screen = QStringView(display).sliced(display.lastIndexOf(QLatin1Char('.')) + 1);
    const bool digits =
        !screen.isEmpty() && std::all_of(screen.begin(), screen.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    // Without a dot the slice is the whole text, which the size test rejects. So ":0.1" gives 1,
    // while ":0", "host.lan:0" (slice "lan:0") and an unset variable give 0.
    return digits && screen.size() < display.size() ? screen.toInt() : 0;
}

}  // namespace

TrayHostWatch::TrayHostWatch(std::chrono::milliseconds firstWait, std::function<void()> noHost)
    : noHost_(std::move(noHost)) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    xcb_connection_t* x11 = qtX11Connection();
    if (!bus.isConnected() && !x11) {
        // With nothing to listen to, the answer is settled here: whenReady runs its blocks at
        // once, and noHost is not called because its timer is not started.
        kind_ = TrayKind::Unknown;
        return;
    }
    if (bus.isConnected()) {
        serviceWatcher_ =
            new QDBusServiceWatcher(kWatcherService, bus, QDBusServiceWatcher::WatchForRegistration, this);
        connect(serviceWatcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { askWhetherHostRegistered(); });
        bus.connect(kWatcherService, kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostRegistered"),
                    this, SLOT(hostRegistered()));
        // Asked only after both subscriptions are in place, so a host that registers in between is
        // not missed.
        if (bus.interface()->isServiceRegistered(kWatcherService)) askWhetherHostRegistered();
    }
    if (x11) {
        managerAtom_ = internAtom(x11, QByteArrayLiteral("MANAGER"));
        selectionAtom_ = internAtom(x11, QByteArrayLiteral("_NET_SYSTEM_TRAY_S") + QByteArray::number(displayScreen()));
        if (managerAtom_ != XCB_ATOM_NONE && selectionAtom_ != XCB_ATOM_NONE) {
            // A tray manager announces itself with a MANAGER message to the root window, which Qt
            // already listens to.
            qApp->installNativeEventFilter(this);
            watchingX11_ = true;
        }
    }
    xembedSettle_.setSingleShot(true);
    xembedSettle_.setInterval(kXEmbedSettle);
    connect(&xembedSettle_, &QTimer::timeout, this, [this] {
        // The owner is looked up only now, because the tray may have gone again during the wait.
        if (xembedTrayPresent()) becomeReady(TrayKind::XEmbed);
    });
    QTimer::singleShot(firstWait, this, [this] { firstWaitOver(); });
}

TrayHostWatch::~TrayHostWatch() {
    if (watchingX11_ && qApp) qApp->removeNativeEventFilter(this);
}

// A block runs inside this call when the kind is already settled; otherwise it is kept, in order,
// until becomeReady.
void TrayHostWatch::whenReady(std::function<void(TrayKind)> block) {
    if (kind_) {
        block(*kind_);
        return;
    }
    waiting_.push_back(std::move(block));
}

bool TrayHostWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (kind_ || eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client, as a tray's announcement is; it is masked
    // off to compare the bare type.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
    // Before the first wait is over the message can be ignored, since firstWaitOver looks up the
    // owner itself. A running timer is not started again, so repeated announcements cannot push
    // the decision back.
    if (client->type == managerAtom_ && client->format == 32 && client->data.data32[1] == selectionAtom_ &&
        firstWaitOver_ && !xembedSettle_.isActive()) {
        xembedSettle_.start();
    }
    // False lets Qt handle the event as usual.
    return false;
}

void TrayHostWatch::hostRegistered() {
    becomeReady(TrayKind::StatusNotifier);
}

void TrayHostWatch::askWhetherHostRegistered() {
    if (kind_) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    auto* pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* answer) {
        const QDBusPendingReply<QDBusVariant> reply = *answer;
        answer->deleteLater();
        // An error or a "no" settles nothing; a host that registers later still arrives through
        // the signal.
        if (reply.isValid() && reply.value().variant().toBool()) becomeReady(TrayKind::StatusNotifier);
    });
}

void TrayHostWatch::firstWaitOver() {
    // Set even when the kind is settled or no tray is found; from here on a MANAGER message may
    // start the settle timer.
    firstWaitOver_ = true;
    if (kind_) return;
    if (xembedTrayPresent()) {
        becomeReady(TrayKind::XEmbed);
        return;
    }
    // The callback is taken out before it runs, so it runs at most once and what it holds is
    // released afterwards.
    if (noHost_) std::exchange(noHost_, nullptr)();
}

bool TrayHostWatch::xembedTrayPresent() const {
    xcb_connection_t* x11 = watchingX11_ ? qtX11Connection() : nullptr;
    if (!x11) return false;
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
        xcb_get_selection_owner_reply(x11, xcb_get_selection_owner(x11, selectionAtom_), nullptr), &std::free);
    // A tray manager owns the selection for as long as it serves the screen, so no owner means no
    // tray.
    return reply && reply->owner != XCB_WINDOW_NONE;
}

void TrayHostWatch::becomeReady(TrayKind kind) {
    // The first answer wins: a later signal, reply or timer changes nothing.
    if (kind_) return;
    // Settled before the blocks run, so a whenReady call from inside one is answered at once.
    kind_ = kind;
    // A StatusNotifier host that shows up during the settle time thus wins over the XEmbed tray.
    xembedSettle_.stop();
    if (watchingX11_) {
        qApp->removeNativeEventFilter(this);
        watchingX11_ = false;
    }
    if (serviceWatcher_) {
        serviceWatcher_->deleteLater();
        serviceWatcher_ = nullptr;
        QDBusConnection::sessionBus().disconnect(kWatcherService, kWatcherPath, kWatcherService,
                                                 QStringLiteral("StatusNotifierHostRegistered"), this,
                                                 SLOT(hostRegistered()));
    }
    // Blocks may add further blocks; take them out first.
    auto blocks = std::move(waiting_);
    waiting_.clear();
    for (auto& block : blocks) block(kind);
}

}  // namespace reroder
