#include "server/window_module.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QSocketNotifier>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/Server.h"
#include "window/MainWindow.h"
#include "window/Pictures.h"
#include "util/Processes.h"
#include "util/fd.h"

namespace {

// The toolkit ends the process when it finds no display, so the platform is chosen
// here, where failing still leaves the server to run headless.
bool ChoosePlatform(bool xAnswers) {
    if (velk::EnvironmentSet("QT_QPA_PLATFORM")) return true;  // the user's choice
    if (xAnswers) return true;
    if (!velk::EnvironmentSet("WAYLAND_DISPLAY")) return false;
    QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms");
    if (platforms.entryList({"libqwayland*.so"}, QDir::Files).isEmpty()) return false;
    qputenv("QT_QPA_PLATFORM", "wayland");
    return true;
}

}  // namespace

extern "C" int VelkRunWindow(velk::Server& server, bool xAnswers) {
    if (!ChoosePlatform(xAnswers)) return velk::kWindowNoDisplay;

    // SIGINT and SIGTERM close the window like its close box. They are blocked before
    // the toolkit starts its threads, so only the descriptor below receives them.
    const sigset_t stopSignals = velk::BlockStopSignals();
    velk::UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));

    int argc = 1;
    char name[] = "velk-server";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    QApplication::setApplicationName("Velk Server");
    // The menu entry of this installed copy: the desktop takes its icon and name from it.
    QGuiApplication::setDesktopFileName(velk::DesktopEntryName(server.AppDir()));
    QApplication::setWindowIcon(velk::window::ApplicationIcon());

    // A port the user chose is kept to: the window then only tells why it cannot serve.
    velk::MainWindow window(server, !velk::EnvironmentSet("VELK_PORT"));
    std::optional<QSocketNotifier> stopNotifier;
    if (signals.Valid()) {
        stopNotifier.emplace(signals.Get(), QSocketNotifier::Read);
        QObject::connect(&*stopNotifier, &QSocketNotifier::activated, &window, [&] {
            signalfd_siginfo info;
            while (::read(signals.Get(), &info, sizeof info) == ssize_t(sizeof info)) {
            }
            window.close();
        });
    }
    window.show();
    const int status = application.exec();
    return status != 0 ? status : window.ExitStatus();
}
