// The window's recent list ("Недавние"): the captures kept in the cache and the files opened or
// saved, newest first; and the cache's budget.
#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <QMenu>
#include <QSettings>

#include <algorithm>

#include "capture_cache.h"
#include "error_line.h"
#include "main_window.h"
#include "plural_forms.h"
#include "report_data.h"
#include "ui_main_window.h"

namespace kelvaro {
namespace {

constexpr char kRecentTitle[] = "Недавние";
constexpr char kNothingRecentText[] = "(пусто)";
// The markers are filled in order: start time, number of datagrams, the plural form of the word
// for packets, size on disk.
constexpr char kCaptureItemText[] = "Захват %1 — %2 %3, %4";
constexpr char kInterruptedMark[] = " (прерван)";
constexpr char kCaptureSourceText[] = "захват %1";
constexpr char kOpeningKeptText[] = "Открытие захвата…";
constexpr char kInterruptedLineText[] =
    "Захват, начатый %1, не был закрыт окном: всё, что он показал, сохранено, и он первый в "
    "«Недавних» (контекстное меню)";
constexpr char kBadBudgetText[] = "--keep: нужен размер (например 2G или 20%), а не ";
constexpr char kRecentFilesKey[] = "recent/files";
constexpr char kCacheBudgetKey[] = "cache/keep";
// Each limit has the type of the size it is compared with: QStringList counts in qsizetype,
// std::vector in std::size_t.
constexpr qsizetype kRecentFiles = 10;
constexpr std::size_t kRecentCaptures = 10;

// Whole milliseconds since the epoch, shown in local time: 1'999'999 ns divides down to 1 ms, and
// the pattern then drops all below a second.
QString StartText(std::int64_t startedNs) {
    return QDateTime::fromMSecsSinceEpoch(startedNs / 1'000'000)
        .toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

QString CaptureItemText(const TKeptCapture& capture) {
    // The word is a view, which need not end in a zero byte, so its length goes along with the
    // pointer.
    const std::string_view word = RussianPlural(capture.state.datagrams, kPacketForms);
    QString text = QString::fromUtf8(kCaptureItemText)
                       .arg(StartText(capture.state.startedNs))
                       .arg(capture.state.datagrams)
                       .arg(QString::fromUtf8(word.data(), static_cast<qsizetype>(word.size())))
                       .arg(QLocale().formattedDataSize(static_cast<qint64>(capture.bytes)));
    if (capture.interrupted) {
        text += QString::fromUtf8(kInterruptedMark);
    }
    return text;
}

}  // namespace

void TfrmMain::SetUpRecentMenu() {
    FRecentMenu = new QMenu(QString::fromUtf8(kRecentTitle), this);
    FRecentMenu->setObjectName(QStringLiteral("mnuRecent"));
    PopupMenu1->addSeparator();
    PopupMenu1->addMenu(FRecentMenu);
    connect(FRecentMenu, &QMenu::aboutToShow, this, &TfrmMain::FillRecentMenu);
    // Listed once at start, so that its actions exist before the menu is first shown.
    FillRecentMenu();
}

void TfrmMain::FillRecentMenu() {
    // Clearing also deletes the actions the menu owns, and their connections with them, so
    // repeated filling leaves no old handlers behind.
    FRecentMenu->clear();
    std::vector<TKeptCapture> captures = KeptCaptures(FData->Store().CacheFolderPath());
    // Cuts the tail and never grows the list: 14 captures become 10, 3 stay 3.
    captures.resize(std::min(captures.size(), kRecentCaptures));
    for (const TKeptCapture& capture : captures) {
        QAction* action = FRecentMenu->addAction(CaptureItemText(capture));
        // The folder is captured by value: the vector is gone by the time the item is clicked.
        connect(action, &QAction::triggered, this,
                [this, folder = QString::fromStdString(capture.folder)] { OpenKept(folder); });
    }
    const QStringList files =
        WindowSettings().value(QString::fromLatin1(kRecentFilesKey)).toStringList();
    if (!captures.empty() && !files.isEmpty()) {
        FRecentMenu->addSeparator();
    }
    for (const QString& path : files) {
        // A file moved or removed since is left out; it comes back once opened or saved again.
        if (!QFileInfo::exists(path)) {
            // Only the menu skips it: the path stays in the setting and still takes one of the ten
            // places there.
            continue;
        }
        // The name is the user's, any bytes: one line, and no '&' taken for a shortcut.
        QAction* action =
            FRecentMenu->addAction(QString::fromStdString(OneLineText(path.toStdString()))
                                       .replace(QLatin1Char('&'), QLatin1String("&&")));
        // Opens the path as stored, not the text shown, which was changed for display.
        connect(action, &QAction::triggered, this, [this, path] { OpenCapture(path); });
    }
    // Tested on the menu itself, since the saved paths may all have been skipped above.
    if (FRecentMenu->isEmpty()) {
        FRecentMenu->addAction(QString::fromUtf8(kNothingRecentText))->setEnabled(false);
    }
    FRecentMenu->setEnabled(!Capturing() && !JobRunning());
}

// Moves a known path to the front instead of listing it twice; paths are compared as exact
// strings. With ten saved, an eleventh pushes out the oldest, while opening one of the ten again
// only reorders them.
void TfrmMain::RememberFile(const QString& path) {
    QSettings settings = WindowSettings();
    QStringList files = settings.value(QString::fromLatin1(kRecentFilesKey)).toStringList();
    files.removeAll(path);
    files.prepend(path);
    while (files.size() > kRecentFiles) {
        files.removeLast();
    }
    settings.setValue(QString::fromLatin1(kRecentFilesKey), files);
}

void TfrmMain::OpenKept(const QString& folder) {
    if (Capturing()) {
        return;
    }
    // Must come before the flag is set: stopping a running job goes through JobFinished, which
    // clears FJobBlocksCapture. StartJob's own stop then finds no job and leaves the flag alone.
    CancelJob();
    // Its index is made whole on a worker when its window ended without closing it; then it is
    // shown as it was, at once.
    FJobBlocksCapture = true;
    // The first function runs on the worker thread and touches only its own copy of the path; the
    // second runs on the main thread, after the join, so it may use the window and FData.
    StartJob(
        QString::fromUtf8(kOpeningKeptText),
        [path = folder.toStdString()](TJob&) { return TDatagramStore::Recover(path); },
        [this, folder](int error) {
            // Adopt is tried only after Recover returned 0; otherwise Recover's error is the one
            // reported.
            error = error != 0 ? error : FData->Adopt(folder.toStdString());
            if (error != 0) {
                FData->AppendText(ErrorLine(folder.toStdString() + ": " + SystemErrorText(error)));
                return;
            }
            // From here on the capture is adopted; a failure has returned above, with the counts,
            // the numbering and the source name untouched.
            FStoreError = 0;
            ResetStatusCounts();
            // The capture's datagrams and kernel drops count as they did while it ran.
            FTotalsAtClear.received -= FData->Store().DatagramCount();
            FTotalsAtClear.kernelDropped -= FData->Store().KernelDropped();
            const TDatagramStore& store = FData->Store();
            std::uint64_t last = 0;
            // Walks back from the newest entry to the first nonzero packet number. The index is
            // compared before it is decremented: with First() 3 and Count() 5 it visits 4, then 3.
            // An empty store gives no pass, and last stays 0.
            for (std::size_t i = store.Count(); i-- > store.First() && last == 0;) {
                last = store.Entry(i).packetNumber;
            }
            FChannel->ContinueNumberingAfter(last);
            // Without a readable state the capture stays open, and only the source name is left as
            // it was.
            if (const auto state = ReadCaptureState(folder.toStdString())) {
                FSourceName =
                    QString::fromUtf8(kCaptureSourceText).arg(StartText(state->startedNs));
            }
            ShowSource();
            UpdateStatusRow();
        });
}

void TfrmMain::TellInterruptedCaptures() {
    const std::vector<TKeptCapture> captures = KeptCaptures(FData->Store().CacheFolderPath());
    // Only the first capture is looked at, because the message says it is the first in the recent
    // list; an interrupted one further down gets just its mark in the menu.
    if (!captures.empty() && captures.front().interrupted) {
        FData->AppendText(QString::fromUtf8(kInterruptedLineText)
                              .arg(StartText(captures.front().state.startedNs))
                              .toStdString());
    }
}

bool TfrmMain::SetCacheBudget(const std::string& keep) {
    QSettings settings = WindowSettings();
    // A value passed in wins over the saved one; with neither, the text is empty and the default
    // budget is used.
    const std::string text =
        keep.empty() ? settings.value(QString::fromLatin1(kCacheBudgetKey)).toString().toStdString()
                     : keep;
    const std::string& cache = FData->Store().CacheFolderPath();
    std::optional<std::uint64_t> budget =
        text.empty() ? DefaultCacheBudget(cache) : ParseCacheBudget(text, cache);
    // A saved text that does not parse ends here too. Nothing has been stored or applied yet, so
    // the earlier budget stays in force.
    if (!budget) {
        FData->AppendText(ErrorLine(kBadBudgetText + text));
        return false;
    }
    // Saved only once it has parsed, and as the text given, not as bytes: a share such as 20% is
    // worked out anew whenever the setting is read.
    if (!keep.empty()) {
        settings.setValue(QString::fromLatin1(kCacheBudgetKey), QString::fromStdString(keep));
    }
    FData->SetBudget(*budget);
    KeepCacheWithin(cache, *budget, FData->Store().Folder());
    return true;
}

}  // namespace kelvaro
