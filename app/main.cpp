#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLocale>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyle>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capture_cache.h"
#include "error_line.h"
#include "list_printer.h"
#include "main_window.h"
#include "packet_report.h"
#include "read_printer.h"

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

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr long kLastPort = 65535;
// The file name that stands for standard input, as in other programs that read streams.
constexpr std::string_view kStandardInput = kelvaro::kStandardInputName;

constexpr char kUsage[] =
    "Использование:\n"
    "  kelvaro [ФАЙЛ]                   окно (параметры Qt, например -style, передаются ему);\n"
    "                                   ФАЙЛ захвата (pcap, pcapng) открывается в нём сразу,\n"
    "                                   как через «Открыть»; канал FIFO читается по мере\n"
    "                                   поступления записей, до конца потока или Stop\n"
    "  kelvaro -                        окно читает поток захвата со стандартного ввода,\n"
    "                                   например: ssh узел 'tcpdump -U -w - ip' | kelvaro -\n"
    "  kelvaro --read ФАЙЛ [--port N] [--filter ВЫРАЖЕНИЕ] [--list]\n"
    "                                   отчёты файла захвата (pcap, pcapng) на стандартный\n"
    "                                   вывод, как их копирует окно; ФАЙЛ - (стандартный ввод)\n"
    "                                   или канал FIFO читается как поток: каждый отчёт\n"
    "                                   выводится, как только пришла его запись;\n"
    "                                   --port: только датаграммы с портом N (источника или\n"
    "                                   назначения), -1: все; --filter: только записи, которые\n"
    "                                   пропускает выражение фильтра libpcap (man 7 pcap-filter);\n"
    "                                   --list: строки списка пакетов вместо отчётов, по одной\n"
    "                                   на датаграмму, поля через табуляцию: номер, время\n"
    "                                   (секунды.наносекунды), источник, назначение, протокол,\n"
    "                                   длина, сведения (только для файла)\n"
    "  kelvaro --keep РАЗМЕР [ФАЙЛ]     кэш захватов (XDG_CACHE_HOME/kelvaro) занимает не больше\n"
    "                                   РАЗМЕРа: число байт с K, M, G или T, или доля\n"
    "                                   свободного места, например 20%; сверх него первыми\n"
    "                                   уходят старые захваты; запоминается для следующих\n"
    "                                   запусков\n"
    "  kelvaro --help                   эта справка\n"
    "  kelvaro --version                версия\n";

// What the command line asks for. Only the program's own options are read here, before any Qt
// object exists, so that a headless use and a bad command line need no display; Qt's own
// options are left for QApplication.
struct TCommand {
    enum class EKind { kWindow, kRead, kHelp, kVersion, kBad } kind = EKind::kWindow;
    // kRead: the file to read, "-" for standard input. kWindow: the capture file to open at
    // start, "-" for standard input; empty for none.
    std::string path;
    std::int32_t port = kelvaro::kNoPortFilter;
    std::string filter;
    bool list = false;  // kRead: the packet list's rows in place of the reports
    std::string keep;   // kWindow: --keep's size, as given; empty: the setting
    std::string fault;  // kBad: what was wrong, naming the argument
};

// Qt's command-line options (QGuiApplication, QApplication, xcb), which it takes with one dash
// or two; these take the next argument as their value unless given as -option=value.
constexpr std::string_view kQtOptionsWithValue[] = {"platform",
                                                    "platformpluginpath",
                                                    "platformtheme",
                                                    "plugin",
                                                    "qwindowgeometry",
                                                    "qwindowicon",
                                                    "qwindowtitle",
                                                    "session",
                                                    "display",
                                                    "geometry",
                                                    "style",
                                                    "stylesheet",
                                                    "name",
                                                    "title",
                                                    "fn",
                                                    "font",
                                                    "bg",
                                                    "background",
                                                    "fg",
                                                    "foreground",
                                                    "btn",
                                                    "button",
                                                    "im",
                                                    "inputstyle",
                                                    "visual",
                                                    "ncols",
                                                    "cmap"};
constexpr std::string_view kQtFlags[] = {"reverse", "widgetcount", "nograb",       "dograb",
                                         "sync",    "testability", "qmljsdebugger"};

// What the window's port field accepts: -1 (no filter) to 65535, with or without a plus sign.
std::optional<std::int32_t> ParsePort(std::string_view text) {
    if (text == "-1") {
        return kelvaro::kNoPortFilter;
    }
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos) {
        return std::nullopt;
    }
    const long value = std::strtol(std::string(text).c_str(), nullptr, 10);
    if (value > kLastPort) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// 0 when `arg` is none of Qt's options, 1 for a flag or -option=value, 2 when it takes the
// next argument.
int QtOptionLength(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-') {
        return 0;
    }
    std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
    const std::size_t equals = name.find('=');
    const bool inlineValue = equals != name.npos;
    name = name.substr(0, equals);
    for (const std::string_view option : kQtOptionsWithValue) {
        if (name == option) {
            return inlineValue ? 1 : 2;
        }
    }
    for (const std::string_view flag : kQtFlags) {
        if (name == flag) {
            return 1;
        }
    }
    return 0;
}

// The value after option `arg` at argv[i], moving `i` onto it; a fault when the option came
// before (`seen`) or its value is missing (`missing` says so).
std::optional<std::string_view> OptionValue(int argc, char* argv[], int& i, bool& seen,
                                            const char* missing, std::string& fault) {
    const std::string_view arg = argv[i];
    if (seen) {
        fault = std::string(arg) + " указан дважды";
        return std::nullopt;
    }
    if (i + 1 >= argc) {
        fault = std::string(arg) + ": " + missing;
        return std::nullopt;
    }
    seen = true;
    return std::string_view(argv[++i]);
}

// Options that mean nothing without --read: the fault of the first one given without it.
std::string WithoutReadFault(const TCommand& command, bool read, bool port, bool filter) {
    if (read) {
        return {};
    }
    for (const auto& [given, name] : {std::pair{port, "--port"}, std::pair{filter, "--filter"},
                                      std::pair{command.list, "--list"}}) {
        if (given) {
            return std::string(name) + " действует только вместе с --read";
        }
    }
    return {};
}

TCommand ParseCommandLine(int argc, char* argv[]) {
    using EKind = TCommand::EKind;
    TCommand command;
    const auto bad = [&command](std::string fault) {
        command.kind = EKind::kBad;
        command.fault = std::move(fault);
        return command;
    };
    bool read = false;
    bool port = false;
    bool filter = false;
    bool keep = false;
    std::string fault;
    std::optional<std::string_view> file;  // the window's capture file
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h" || arg == "--version") {
            command.kind = arg == "--version" ? EKind::kVersion : EKind::kHelp;
            return command;
        }
        if (arg == "--read") {
            const auto value = OptionValue(argc, argv, i, read, "не указан файл", fault);
            if (!value) {
                return bad(fault);
            }
            command.path = *value;
        } else if (arg == "--port") {
            const auto value = OptionValue(argc, argv, i, port, "не указан номер порта", fault);
            if (!value) {
                return bad(fault);
            }
            const auto number = ParsePort(*value);
            if (!number) {
                return bad("--port: нужно число от -1 до 65535, а не " + std::string(*value));
            }
            command.port = *number;
        } else if (arg == "--filter") {
            const auto value = OptionValue(argc, argv, i, filter, "не указано выражение", fault);
            if (!value) {
                return bad(fault);
            }
            command.filter = *value;
        } else if (arg == "--keep") {
            const auto value = OptionValue(argc, argv, i, keep, "не указан размер", fault);
            if (!value) {
                return bad(fault);
            }
            if (!kelvaro::ParseCacheBudget(std::string(*value), kelvaro::CacheFolder())) {
                return bad("--keep: нужен размер (например 2G или 20%), а не " +
                           std::string(*value));
            }
            command.keep = *value;
        } else if (arg == "--list") {
            if (command.list) {
                return bad("--list указан дважды");
            }
            command.list = true;
        } else if (const int length = QtOptionLength(arg); length > 0) {
            if (i + length > argc) {
                return bad(std::string(arg) + ": не указано значение");
            }
            i += length - 1;
        } else if (arg.starts_with('-') && arg != kStandardInput) {
            return bad("неизвестный параметр " + std::string(arg));
        } else if (file) {
            return bad("лишний аргумент " + std::string(arg));
        } else {
            file = arg;
        }
    }
    if (fault = WithoutReadFault(command, read, port, filter); !fault.empty()) {
        return bad(fault);
    }
    if (read && keep) {
        return bad("--keep действует только для окна");
    }
    if (read && file) {
        return bad("лишний аргумент " + std::string(*file));
    }
    if (read) {
        command.kind = EKind::kRead;
    } else {
        command.path = file.value_or("");
    }
    return command;
}

kelvaro::TFailure PrintReports(const std::string& path, std::int32_t port, std::FILE* out,
                               const std::string& filter) {
    return kelvaro::PrintCaptureFile(path, port, out, filter);
}

int RunHeadless(const TCommand& command) {
    using EKind = TCommand::EKind;
    switch (command.kind) {
        case EKind::kHelp:
            std::fputs(kUsage, stdout);
            return std::fflush(stdout) == 0 ? EXIT_SUCCESS : kExitFailure;
        case EKind::kVersion:
            std::fputs("kelvaro " KELVARO_VERSION "\n", stdout);
            return std::fflush(stdout) == 0 ? EXIT_SUCCESS : kExitFailure;
        case EKind::kRead: {
            // The system's error texts in the user's language, as the window shows them; the
            // reports themselves do not depend on the locale.
            std::setlocale(LC_MESSAGES, "");
            std::setlocale(LC_CTYPE, "");
            const auto print = command.list ? kelvaro::PrintCaptureList : PrintReports;
            if (const kelvaro::TFailure failure =
                    print(command.path, command.port, stdout, command.filter)) {
                std::fprintf(stderr, "%s\n", kelvaro::FailureLine(failure).c_str());
                return kExitFailure;
            }
            return EXIT_SUCCESS;
        }
        case EKind::kBad:
            std::fprintf(stderr, "%s\n", kelvaro::ErrorLine(command.fault).c_str());
            break;
        case EKind::kWindow:
            break;
    }
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

}  // namespace

int main(int argc, char* argv[]) {
    // A store that reaches the file size limit then fails with EFBIG, which the view reports,
    // instead of the signal killing the program with every report in it.
    std::signal(SIGXFSZ, SIG_IGN);
    const TCommand command = ParseCommandLine(argc, argv);
    if (command.kind != TCommand::EKind::kWindow) {
        return RunHeadless(command);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kelvaro"));
    QApplication::setDesktopFileName(QStringLiteral("kelvaro"));
    // Qt's own words (the file dialogs' buttons, questions, context menus) in the user's
    // language, as the window's are.
    kelvaro::InstallQtTranslations(app, QLocale());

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

    frmMain.SetCacheBudget(command.keep);
    frmMain.TellInterruptedCaptures();
    frmMain.show();
    if (!command.path.empty()) {
        // As Open does: a file read on a worker, a stream read live; a failure is an error line
        // in the view.
        frmMain.OpenAtStart(QString::fromLocal8Bit(command.path));
    }
    return QApplication::exec();
}
