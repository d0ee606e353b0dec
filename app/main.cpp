// The program entry: reads the command line, checks for a display and for another running instance,
// makes the backends and runs the controller on the Qt loop.

#include <malloc.h>

#include <QApplication>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "platform/Platform.h"
#include "platform/StandardOutput.h"
#include "platform/desktop/CompositorChoice.h"
#include "platform/desktop/DesktopWorkspace.h"
#include "platform/desktop/SoundServerChoice.h"
#include "platform/posix/InstanceLock.h"
#include "platform/posix/PosixUdpConnection.h"
#include "platform/posix/WaylandSocket.h"
#include "platform/qt/InstanceAnswer.h"
#include "platform/qt/NoTrayNotice.h"
#include "platform/qt/QtCommandLine.h"
#include "platform/qt/QtImageLibrary.h"
#include "platform/qt/QtMainLoop.h"
#include "platform/qt/QtMenus.h"
#include "platform/qt/QtPlatformChoice.h"
#include "platform/qt/QtStatusBar.h"
#include "platform/qt/QtUrlOpener.h"
#include "platform/qt/QtUserDefaults.h"
#include "platform/qt/SessionLossWatch.h"
#include "platform/x11/X11ActivationWatch.h"
#include "platform/x11/X11FrontmostApplication.h"
#include "platform/x11/XDisplayCheck.h"

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Why the program cannot start on this desktop: a line and the exit status.
struct StartProblem {
    int status;
    std::string line;
};

// Why Qt could not open the platform plugin name; nullopt when it can, with an X display check's
// connection left open in held. Only xcb and Wayland need a display; the others (offscreen, vnc, ...)
// are the user's own business.
std::optional<StartProblem> platformProblem(const std::string& name, const std::string& display,
                                            const std::string& wayland, const std::vector<std::string>& available,
                                            reroder::XConnection& held) {
    if (std::find(available.begin(), available.end(), name) == available.end()) {
        std::string names;
        for (const auto& known : available) names += (names.empty() ? "" : ", ") + known;
        return StartProblem{2, "Unknown Qt platform \"" + name + "\" (this Qt has: " + names + ")"};
    }
    if (name == "xcb") {
        if (display.empty()) return StartProblem{1, "No X display: DISPLAY is not set"};
        auto check = reroder::checkXDisplay(display);
        if (check.answer == reroder::XDisplayCheck::Answer::unreachable) {
            return StartProblem{1, "Cannot connect to display \"" + display + "\""};
        }
        if (check.answer == reroder::XDisplayCheck::Answer::noSuchScreen) {
            return StartProblem{2, "Display \"" + display + "\" has no screen " + std::to_string(check.screen)};
        }
        held = std::move(check.connection);
    } else if (name.starts_with("wayland")) {
        if (wayland.empty()) return StartProblem{1, "No Wayland display: WAYLAND_DISPLAY is not set"};
        if (!reroder::waylandDisplayReachable(wayland, environment("XDG_RUNTIME_DIR"))) {
            return StartProblem{1, "Cannot connect to Wayland display \"" + wayland + "\""};
        }
    }
    return std::nullopt;
}

// Qt aborts the process when it cannot open its platform; find out first and say why instead. What
// Qt opens: the plugins a -platform option names, else QT_QPA_PLATFORM, else the one chosen here
// (xcb where DISPLAY is set, else Wayland), the first that works; xcb on the -display given, else DISPLAY.
// An X display found usable is left connected in held, to be let go once Qt has connected.
std::optional<StartProblem> displayProblem(const std::vector<std::string>& arguments, reroder::XConnection& held) {
    const std::string display = reroder::qtOption(arguments, "display").value_or(environment("DISPLAY"));
    const std::string wayland = environment("WAYLAND_DISPLAY");
    if (display.empty() && wayland.empty()) {
        return StartProblem{1, "No display: neither DISPLAY nor WAYLAND_DISPLAY is set"};
    }
    std::string request = reroder::qtOption(arguments, "platform").value_or(environment("QT_QPA_PLATFORM"));
    const std::vector<std::string> available = reroder::availablePlatforms();
    if (request.empty()) {
        request = display.empty() ? "wayland" : "xcb";
        if (display.empty() && std::find(available.begin(), available.end(), request) == available.end()) {
            return StartProblem{1, "No X display: DISPLAY is not set and Qt has no Wayland support here"};
        }
    }
    std::optional<StartProblem> first;
    for (const std::string& name : reroder::requestedPlatforms(request)) {
        auto problem = platformProblem(name, display, wayland, available, held);
        if (!problem) return std::nullopt;
        if (!first) first = std::move(problem);
    }
    return first ? first : StartProblem{2, "No Qt platform named in \"" + request + "\""};
}

// Takes this session's instance lock, held until the program ends; false when another instance holds it.
bool claimInstance(std::vector<reroder::InstanceLock>& locks) {
    auto claim = reroder::InstanceLock::claim(RERODER_APP_ID, reroder::InstanceLock::sessionPlaces());
    if (claim.otherInstance) return false;
    locks = std::move(claim.locks);
    if (locks.empty()) {
        // The guard's own trouble never keeps the relay from starting.
        std::string places;
        for (const auto& place : claim.passedOver) places += (places.empty() ? "" : "; ") + place;
        reroder::writeLine("No private folder for the one-instance lock, so a second Reroder could start: " + places);
    }
    return true;
}

// Start-up frees much of what it allocates (the icon theme's index is read into temporary lists, the
// first icons are drawn), and glibc keeps freed pages inside the heap, where they would count towards
// the program's memory for good. Hand them back once the controller has started.
class ReturnsStartUpMemory final : public reroder::ApplicationDelegate {
public:
    explicit ReturnsStartUpMemory(reroder::ApplicationDelegate& delegate) : delegate_(delegate) {}
    void applicationDidFinishLaunching() override {
        delegate_.applicationDidFinishLaunching();
        malloc_trim(0);
    }
    void applicationWillTerminate() override { delegate_.applicationWillTerminate(); }
    bool applicationSupportsSecureRestorableState() override {
        return delegate_.applicationSupportsSecureRestorableState();
    }
    bool respondsToAction(std::string_view action) const override { return delegate_.respondsToAction(action); }
    void performAction(std::string_view action, reroder::MenuItem& sender) override {
        delegate_.performAction(action, sender);
    }

private:
    reroder::ApplicationDelegate& delegate_;
};

}  // namespace

int main(int argc, char** argv) {
    // A reader of standard output that goes away must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    if (const auto early = reroder::readCommandLine(
            argc, argv, "reroder", RERODER_VERSION,
            "Relays the microphone to the voice chat of a game on this machine while the game is in front.")) {
        // Help and version are the output asked for; a usage error is not.
        if (early->status == 0) {
            reroder::writeText(early->text);
        } else {
            reroder::writeErrorText(early->text);
        }
        return early->status;
    }
    reroder::XConnection displayCheck;
    if (const auto problem = displayProblem({argv, argv + argc}, displayCheck)) {
        reroder::writeLine(problem->line);
        return problem->status;
    }
    std::vector<reroder::InstanceLock> instance;
    if (!claimInstance(instance)) {
        // The running instance shows that it runs, for a start from the menu that has no terminal.
        reroder::askRunningInstanceToAnswer(RERODER_APP_ID);
        reroder::writeLine("Reroder is already running");
        return 1;
    }
    // The platform is asked for with Qt's own -platform option rather than QT_QPA_PLATFORM, so that
    // what Reroder starts (the browser for More Info) keeps the session's choice. It goes first: a
    // -platform on the command line comes later and wins.
    std::string programName = "reroder", platformOption = "-platform";
    std::string qtPlatform = reroder::chosenQtPlatform(environment).value_or("");
    std::vector<char*> qtArguments(argv, argv + argc);
    if (qtArguments.empty()) qtArguments.push_back(programName.data());
    if (!qtPlatform.empty()) qtArguments.insert(qtArguments.begin() + 1, {platformOption.data(), qtPlatform.data()});
    int qtArgumentCount = static_cast<int>(qtArguments.size());
    qtArguments.push_back(nullptr);
    QApplication application(qtArgumentCount, qtArguments.data());
    displayCheck.reset();  // Qt's own connection keeps the X server from resetting now
    QApplication::setQuitOnLastWindowClosed(false);
    // Panels show the application's name as the item's title, notifications as their sender.
    QApplication::setApplicationName(QStringLiteral("Reroder"));
    QApplication::setApplicationVersion(QStringLiteral(RERODER_VERSION));
    QApplication::setDesktopFileName(QStringLiteral(RERODER_APP_ID));

    reroder::QtMainLoop mainLoop;
    reroder::NotificationCenter notificationCenter(mainLoop);
    reroder::QtUserDefaults userDefaults(reroder::QtUserDefaults::defaultFilePath());
    reroder::NoTrayNotice noTrayNotice(userDefaults, QString::fromStdString(environment("XDG_CURRENT_DESKTOP")));
    reroder::QtStatusBar statusBar([&noTrayNotice] { noTrayNotice.show(); });
    reroder::InstanceAnswer instanceAnswer(RERODER_APP_ID, [&statusBar] { return statusBar.describe(); });
    reroder::QtMenuFactory menus(mainLoop);
    reroder::QtImageLibrary images;
    reroder::QtUrlOpener urls;
    reroder::X11FrontmostApplication frontmost;
    reroder::X11ActivationWatch activations;
    reroder::DesktopWorkspace workspace(frontmost, activations, reroder::chooseCompositorFocus(environment), urls,
                                        notificationCenter);
    const auto sound = reroder::chooseSoundBackend(notificationCenter);
    const reroder::SystemClock clock;

    reroder::Platform platform{
        .mainLoop = mainLoop,
        .statusBar = statusBar,
        .menus = menus,
        .images = images,
        .workspace = workspace,
        .userDefaults = userDefaults,
        .notificationCenter = notificationCenter,
        .microphoneAuthorization = sound->microphoneAuthorization(),
        .capture = sound->captureSystem(),
        .clock = clock,
        .makeDeviceDirectory = [&sound] { return sound->makeDeviceDirectory(); },
        .makeUdpConnection = [](const std::string& host,
                                std::uint16_t port) -> std::shared_ptr<reroder::UdpConnection> {
            return std::make_shared<reroder::PosixUdpConnection>(host, port);
        },
        .writeLine = [](const std::string& line) { reroder::writeLine(line); },
        .writeLines = [](const std::vector<std::string>& lines) { reroder::writeLines(lines); },
        .info = {.bundleIdentifier = RERODER_APP_ID,
                 .shortVersionString = std::string(RERODER_VERSION),
                 .supportHost = RERODER_SUPPORT_HOST,
                 // No desktop-neutral page for microphone consent exists; the support article stands in.
                 .privacySettingsURL = {}},
    };
    reroder::AppDelegate controller(platform);
    ReturnsStartUpMemory delegate(controller);
    // Without its X server or session bus the desktop session is over: end through the shut-down.
    const std::string xDisplay = reroder::qtOption({argv, argv + argc}, "display").value_or(environment("DISPLAY"));
    const reroder::SessionLossWatch sessionLoss(
        [&] {
            reroder::writeLine("Lost the X display \"" + xDisplay + "\": Reroder ends");
            // Qt ends the process as soon as this returns, and its exit handlers can crash: shut down,
            // let the queues finish what the shut-down gave them, and end here.
            mainLoop.terminate(1);
            controller.lockQueue.sync([] {});
            controller.tcpQueue.sync([] {});
            reroder::flushStandardOutput(std::chrono::seconds(1));
            std::_Exit(1);
        },
        [&] {
            reroder::writeLine("Lost the session bus: Reroder ends");
            mainLoop.terminate(1);
        });
    return mainLoop.run(delegate);
}
