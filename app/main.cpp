#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyle>

#include <csignal>
#include <memory>

#include "main_window.h"

namespace {

// A signal handler may only write to a descriptor; the event loop reads the other end and closes
// the window as the user would, so a capture is stopped and the program exits with status 0 when
// the session ends (SIGTERM) or Ctrl+C is pressed in the terminal (SIGINT).
int gSignalPipe[2] = {-1, -1};

void OnTerminationSignal(int signal) {
    const auto number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = write(gSignalPipe[1], &number, 1);
}

bool InstallTerminationHandlers() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gSignalPipe) != 0) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // A store that reaches the file size limit then fails with EFBIG, which the view reports,
    // instead of the signal killing the program with every report in it.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kelvaro"));
    QApplication::setDesktopFileName(QStringLiteral("kelvaro"));

    kelvaro::TfrmMain frmMain;
    frmMain.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, frmMain.size(),
                                            frmMain.screen()->availableGeometry()));

    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (InstallTerminationHandlers()) {
        signalNotifier = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &frmMain, [&] {
            unsigned char drained[16];
            while (read(gSignalPipe[0], drained, sizeof drained) > 0) {
            }
            frmMain.close();
            QApplication::quit();
        });
    }

    frmMain.show();
    return QApplication::exec();
}
