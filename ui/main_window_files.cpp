// The window's file menu: Save, Save as text and Open, each run as a job under the view.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "capture_file.h"
#include "checked_open.h"
#include "error_line.h"
#include "import_export.h"
#include "main_window.h"
#include "plural_forms.h"
#include "segment_copy.h"
#include "system_error.h"
#include "ui_main_window.h"

namespace kelvaro {
namespace {

constexpr char kSaveTitle[] = "Сохранить";
constexpr char kOpenTitle[] = "Открыть";
constexpr char kSaveTextTitle[] = "Сохранить как текст";
constexpr char kCaptureFilter[] = "Файлы захвата (*.pcap *.pcapng *.cap);;Все файлы (*)";
constexpr char kTextFilter[] = "Текст (*.txt);;Все файлы (*)";
constexpr char kPcapFilter[] = "Файлы захвата pcap (*.pcap)";
constexpr char kPcapngFilter[] = "Файлы захвата pcapng (*.pcapng)";
constexpr char kPcapSuffix[] = "pcap";
constexpr char kPcapngSuffix[] = "pcapng";
// Taken as pcap, as other programs name pcap files.
constexpr char kCapSuffix[] = "cap";
constexpr char kTextSuffix[] = "txt";
constexpr char kSavingText[] = "Сохранение…";
constexpr char kOpeningText[] = "Открытие…";
constexpr char kReplaceQuestion[] = "Файл «%1» уже существует. Заменить?";
// Under the view after a save: the datagrams written, the word's form for their number, and
// the file's name.
constexpr char kSavedNotice[] = "Сохранено: %1 %2 в %3";

// Said after a save that moved some datagrams' times into the range the file's format holds.
std::string ClampedTimesLine(const std::string& path, std::size_t count) {
    return OneLineText(path) +
           ": датаграмм со временем вне пределов формата: " + std::to_string(count) +
           "; они записаны с ближайшим временем, которое формат хранит";
}

// Whether anything has the name `path`, a link to nothing included: saving would replace it.
bool NameTaken(const QString& path) {
    struct stat status {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0;
}

// The entries a worker is to take, as they stand now: the view goes on meanwhile.
std::shared_ptr<const std::vector<std::size_t>> CopyOf(std::span<const std::size_t> entries) {
    return std::make_shared<const std::vector<std::size_t>>(entries.begin(), entries.end());
}

}  // namespace

TCaptureSaveTarget CaptureSaveTarget(const QString& path, TCaptureFormat chosen) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // A dot that starts the name (".hidden") is no extension.
    const bool extended = dot > slash + 1;
    if (extended) {
        const QString extension = path.mid(dot + 1).toLower();
        if (extension == QLatin1String(kPcapngSuffix)) {
            return {path, TCaptureFormat::kPcapng};
        }
        if (extension == QLatin1String(kPcapSuffix) || extension == QLatin1String(kCapSuffix)) {
            return {path, TCaptureFormat::kPcap};
        }
    }
    // Any other name ("capture.txt", "capture", "capture.") gets the chosen format's extension:
    // the file is what its name says, and Open's filter shows it.
    const QString stem = extended && dot == path.size() - 1 ? path.left(dot) : path;
    const char* suffix = chosen == TCaptureFormat::kPcapng ? kPcapngSuffix : kPcapSuffix;
    return {stem + QLatin1Char('.') + QLatin1String(suffix), chosen};
}

void TfrmMain::actSaveClick() {
    QFileDialog dialog(
        this, QString::fromUtf8(kSaveTitle), {},
        QString::fromUtf8(kPcapFilter) + QStringLiteral(";;") + QString::fromUtf8(kPcapngFilter));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // The dialog adds the chosen filter's extension to a bare name, and asks before replacing
    // the file of that name.
    const auto formatOf = [](const QString& filter) {
        return filter == QString::fromUtf8(kPcapngFilter) ? TCaptureFormat::kPcapng
                                                          : TCaptureFormat::kPcap;
    };
    const auto suffixOf = [&](const QString& filter) {
        return QLatin1String(formatOf(filter) == TCaptureFormat::kPcapng ? kPcapngSuffix
                                                                         : kPcapSuffix);
    };
    dialog.setDefaultSuffix(suffixOf(dialog.selectedNameFilter()));
    connect(&dialog, &QFileDialog::filterSelected, &dialog,
            [&](const QString& filter) { dialog.setDefaultSuffix(suffixOf(filter)); });
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    const QString chosen = dialog.selectedFiles().constFirst();
    const TCaptureSaveTarget target =
        CaptureSaveTarget(chosen, formatOf(dialog.selectedNameFilter()));
    // The dialog asked only about the name as it was given; the name with the extension added
    // is asked about here.
    if (target.path != chosen && NameTaken(target.path) &&
        QMessageBox::question(
            this, QString::fromUtf8(kSaveTitle),
            QString::fromUtf8(kReplaceQuestion).arg(QFileInfo(target.path).fileName()),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
        return;
    }
    SaveCapture(target.path, target.format);
}

void TfrmMain::actOpenClick() {
    const QString path = QFileDialog::getOpenFileName(this, QString::fromUtf8(kOpenTitle), {},
                                                      QString::fromUtf8(kCaptureFilter));
    if (!path.isEmpty()) {
        OpenCapture(path);
    }
}

void TfrmMain::actSaveTextClick() {
    QFileDialog dialog(this, QString::fromUtf8(kSaveTextTitle), {}, QString::fromUtf8(kTextFilter));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QLatin1String(kTextSuffix));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
        SaveText(dialog.selectedFiles().constFirst());
    }
}

void TfrmMain::SaveCapture(const QString& path) {
    SaveCapture(path, CaptureFormatOfName(path.toStdString()));
}

void TfrmMain::SaveCapture(const QString& path, TCaptureFormat format) {
    // Counted on the worker, read on this thread once the worker has ended.
    auto clampedTimes = std::make_shared<std::size_t>(0);
    // The datagrams the save writes, told in the notice.
    auto datagrams = std::make_shared<std::size_t>(0);
    if (!FData->Document().Filtered() && format == TCaptureFormat::kPcapng) {
        // Everything, in the store's own format: its segments copied as they stand now, at the
        // disk's pace.
        *datagrams = FData->Store().DatagramCount();
        StartStoreExport(path, [segments = FData->Store().Segments(), clampedTimes](
                                   const TDatagramStore& store, std::size_t count,
                                   const std::string& file, const std::atomic<bool>& cancel,
                                   const std::function<void(std::size_t, std::size_t)>& progress) {
            for (std::size_t i = store.First(); i < count; ++i) {
                const TStoredEntry entry = store.Entry(i);
                *clampedTimes += entry.kind != TStoredKind::kText && entry.timestampNs < 0;
            }
            return CopySegments(segments, file, cancel, progress);
        });
    } else if (!FData->Document().Filtered()) {
        // Those shown now, as the worker takes them below.
        *datagrams = FData->Store().DatagramCount();
        StartStoreExport(path, [format, clampedTimes](
                                   const TDatagramStore& store, std::size_t count,
                                   const std::string& file, const std::atomic<bool>& cancel,
                                   const std::function<void(std::size_t, std::size_t)>& progress) {
            return ExportCapture(store, count, file, format, cancel, progress, *clampedTimes);
        });
    } else {
        // A filtered view saves what it shows now, as Save as text does: the worker gets its own
        // list, and counts the datagrams in it (the text lines among them are not written).
        auto shown = CopyOf(FData->Document().ShownEntries());
        StartStoreExport(path, [format, clampedTimes, shown, datagrams](
                                   const TDatagramStore& store, std::size_t,
                                   const std::string& file, const std::atomic<bool>& cancel,
                                   const std::function<void(std::size_t, std::size_t)>& progress) {
            *datagrams = static_cast<std::size_t>(
                std::count_if(shown->begin(), shown->end(), [&store](std::size_t index) {
                    return store.Entry(index).kind != TStoredKind::kText;
                }));
            return ExportCapture(store, *shown, file, format, cancel, progress, *clampedTimes);
        });
    }
    // A saved file whose times differ from the view's says so, after whatever the save tells.
    FJob->finished = [this, path, clampedTimes, datagrams,
                      saveFinished = std::move(FJob->finished)](int error) {
        saveFinished(error);
        if (error == 0) {
            RememberFile(QFileInfo(path).absoluteFilePath());
            // Said where the user looks, for a few seconds, as a notice is. The name is the
            // user's, any bytes: one line, and never taken for markup.
            const std::string name = OneLineText(QFileInfo(path).fileName().toStdString());
            ui->lblNotice->setTextFormat(Qt::PlainText);
            const std::string_view word = RussianPlural(*datagrams, kPacketForms);
            ShowNotice(QString::fromUtf8(kSavedNotice)
                           .arg(*datagrams)
                           .arg(QString::fromUtf8(word.data(), static_cast<qsizetype>(word.size())))
                           .arg(QString::fromStdString(name)));
        }
        if (error == 0 && *clampedTimes != 0) {
            FData->AppendText(ClampedTimesLine(path.toStdString(), *clampedTimes));
        }
    };
}

void TfrmMain::SaveText(const QString& path) {
    if (!FData->Document().Filtered()) {
        StartStoreExport(path, [](const TDatagramStore& store, std::size_t count,
                                  const std::string& file, const std::atomic<bool>& cancel,
                                  const std::function<void(std::size_t, std::size_t)>& progress) {
            return ExportText(store, count, file, cancel, progress);
        });
        return;
    }
    // A filtered view saves what it shows now, as Copy all would: the worker gets its own list.
    auto shown = CopyOf(FData->Document().ShownEntries());
    StartStoreExport(path, [shown](const TDatagramStore& store, std::size_t,
                                   const std::string& file, const std::atomic<bool>& cancel,
                                   const std::function<void(std::size_t, std::size_t)>& progress) {
        return ExportText(store, *shown, file, cancel, progress);
    });
}

void TfrmMain::StartStoreExport(const QString& path, TStoreExport exportTo) {
    const TDatagramStore& store = FData->Store();
    // What is shown now; a capture that goes on meanwhile adds to the view, not to the file.
    const std::size_t count = store.Count();
    StartJob(
        QString::fromUtf8(kSavingText),
        [&store, count, exportTo = std::move(exportTo), path = path.toStdString()](TJob& job) {
            return exportTo(store, count, path, job.cancel,
                            [&job](std::size_t done, std::size_t total) {
                                job.total.store(total, std::memory_order_relaxed);
                                job.done.store(done, std::memory_order_relaxed);
                            });
        },
        [this, path](int error) {
            if (error != 0 && error != ECANCELED) {
                FData->AppendText(ErrorLine(path.toStdString() + ": " + SystemErrorText(error)));
            }
        });
}

namespace {

// A stream handed over without a name.
constexpr char kUnnamedStreamText[] = "поток";
constexpr char kTerminalInputText[] =
    "стандартный ввод — терминал, а не поток захвата: подайте поток через канал (… | kelvaro -)";

}  // namespace

void TfrmMain::OpenAtStart(const QString& path) {
    if (path == QLatin1String(kStandardInputName)) {
        // Typed into a terminal, `kelvaro -` would wait for keystrokes that can never make a
        // capture stream: it was meant to stand at the end of a pipe.
        if (isatty(STDIN_FILENO)) {
            FData->AppendText(ErrorLine(kTerminalInputText));
            return;
        }
        // Taken over by the window: the thread closes what it is given when the reading ends
        // (Stop, the end, a failure), and then nothing here holds the stream, so its writer (ssh,
        // a remote helper) meets a closed pipe and ends too. Descriptor 0 becomes /dev/null
        // rather than free, so that nothing opened later lands there.
        const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            FData->AppendText(ErrorLine(SystemErrorText(errno)));
            return;
        }
        if (const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::close(null);
        }
        OpenNamedStream(fd, path);
        return;
    }
    OpenCapture(path);
}

void TfrmMain::OpenStream(int fd, const std::string& name) {
    if (Capturing()) {
        ::close(fd);
        return;
    }
    // Nothing else reads the store when the stream's first record comes.
    StopFileJob();
    // The view changes with the stream's first record; until then it shows what it showed.
    AwaitSource(FStreamName.isEmpty() ? QString::fromUtf8(kUnnamedStreamText) : FStreamName);
    // Read as a capture is: the thread waits for records, and Stop wakes it at once.
    auto* thread = FSnifferFactory ? FSnifferFactory(FChannel) : new TSnifferThread(FChannel);
    thread->SetStreamSource(fd, name);
    thread->SetFilterExpression(ui->edtFilter->text().toStdString());
    StartSniffer(thread, std::make_shared<std::atomic<std::uint64_t>>(0));
}

void TfrmMain::OpenCapture(const QString& path) {
    if (Capturing()) {
        return;
    }
    const std::string name = path.toStdString();
    // Opening a FIFO for reading waits for a writer: O_NONBLOCK never does, and the thread waits
    // for the writer's records instead, as long as it takes or until Stop. The FIFO opened must
    // be the one looked at: a name made to stand for a device meanwhile is refused as a device.
    if (const TCheckedOpen fifo = OpenChecked(name, kAcceptFifo);
        fifo.kind == TCheckedKind::kFifo) {
        if (fifo.error != 0) {
            // Nothing of it was read: the view stays as it is, with the reason after it.
            FData->AppendText(FailureLine(TFailure::System(fifo.error, name)));
            return;
        }
        OpenNamedStream(fifo.fd, path);
        return;
    }
    StopFileJob();
    // The view changes with the file's first record (AppendToView): a file that fails before it
    // (missing, damaged, not a capture, a refused expression) leaves the view as it was.
    AwaitSource(SourceNameOf(path));
    // Read on a worker and handed over through the captures' queue: the view takes the
    // datagrams in slices as it does a capture's, and a large file never holds the window up.
    const std::shared_ptr<TCaptureChannel> channel = FChannel;
    auto lastRecord = std::make_shared<std::atomic<std::uint64_t>>(0);
    FJobBlocksCapture = true;
    auto filterRefused = std::make_shared<std::atomic<bool>>(false);
    StartJob(
        QString::fromUtf8(kOpeningText),
        [channel, lastRecord, filterRefused, path = path.toStdString(),
         filter = ui->edtFilter->text().toStdString()](TJob& job) {
            std::uint64_t last = 0;
            const TFailure failure = ImportCapture(
                path, filter, *channel, job.cancel,
                [&job](std::size_t done, std::size_t total) {
                    job.total.store(total, std::memory_order_relaxed);
                    job.done.store(done, std::memory_order_relaxed);
                },
                last);
            lastRecord->store(last);
            filterRefused->store(failure.Is(TFailureKind::kFilter));
            // Its line is in the view already; the job's own status is for a Save's failure.
            return 0;
        },
        [this, lastRecord, filterRefused, path](int) {
            // Read to its end, or as far as it went; a file that gave no record numbered nothing.
            if (const std::uint64_t last = lastRecord->load(); last != 0) {
                FChannel->ContinueNumberingAfter(last);
                RememberFile(QFileInfo(path).absoluteFilePath());
            }
            UpdateStatusRow();
            if (filterRefused->load()) {
                FilterRefused();
            }
        });
}

}  // namespace kelvaro
