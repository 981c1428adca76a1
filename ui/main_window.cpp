#include "main_window.h"

#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFontDatabase>
#include <QInputDialog>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QShortcut>
#include <QTimer>
#include <QTranslator>

#include "capture_export.h"
#include "capture_file.h"
#include "system_error.h"
#include "text_export.h"
#include "ui_main_window.h"

namespace kelvaro {
namespace {

constexpr char kNoInterfacesText[] =
    "Сетевые интерфейсы не обнаружены.\nПродолжение работы программы не возможно.";
constexpr char kStartCaption[] = "Start";
constexpr char kStopCaption[] = "Stop";
constexpr char kNotFoundText[] = "не найдено";
constexpr char kSearchingText[] = "поиск…";
constexpr int kReportFontPointSize = 8;
// How long closing the window waits for one capture; a capture wakes at once when stopped.
constexpr unsigned long kCaptureStopWaitMs = 2000;
constexpr int kJobProgressIntervalMs = 100;
// Datagrams read from a file go to the view in batches of about this size, as a capture's do.
constexpr std::size_t kFileBatchBytes = 256 * 1024;
constexpr char kSaveTitle[] = "Сохранить";
constexpr char kOpenTitle[] = "Открыть";
constexpr char kSaveTextTitle[] = "Сохранить как текст";
constexpr char kCaptureFilter[] = "Файлы захвата (*.pcap *.pcapng *.cap);;Все файлы (*)";
constexpr char kTextFilter[] = "Текст (*.txt);;Все файлы (*)";
constexpr char kPcapFilter[] = "Файлы захвата pcap (*.pcap)";
constexpr char kPcapngFilter[] = "Файлы захвата pcapng (*.pcapng)";
constexpr char kPcapSuffix[] = "pcap";
constexpr char kPcapngSuffix[] = "pcapng";
constexpr char kTextSuffix[] = "txt";
constexpr char kSavingText[] = "Сохранение…";
constexpr char kOpeningText[] = "Открытие…";
constexpr char kGoToTitle[] = "Перейти к пакету";
constexpr char kGoToLabel[] = "Номер пакета:";
constexpr char kCopyRefusedText[] =
    "Не скопировано: текст занимает около %1 МиБ, а буфер обмена принимает не больше %2 МиБ. "
    "Сохраните его через «Сохранить как текст…».";
// How long a notice under the view stays: long enough to read two lines.
constexpr int kNoticeMs = 8000;

QFont ReportFont() {
    const QStringList families = QFontDatabase::families();
    for (const char* family : {"Courier New", "Liberation Mono"}) {
        if (families.contains(QString::fromLatin1(family))) {
            QFont font(QString::fromLatin1(family), kReportFontPointSize);
            font.setStyleHint(QFont::TypeWriter);
            return font;
        }
    }
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(kReportFontPointSize);
    return font;
}

}  // namespace

QTranslator* InstallQtTranslations(QCoreApplication& app, const QLocale& locale) {
    auto* translator = new QTranslator(&app);
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return nullptr;
    }
    QCoreApplication::installTranslator(translator);
    return translator;
}

TCaptureSaveTarget CaptureSaveTarget(const QString& path, TCaptureFormat chosen) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // A dot that starts the name (".hidden") is no extension.
    if (dot <= slash + 1) {
        const char* suffix = chosen == TCaptureFormat::kPcapng ? kPcapngSuffix : kPcapSuffix;
        return {path + QLatin1Char('.') + QLatin1String(suffix), chosen};
    }
    const QString extension = path.mid(dot + 1).toLower();
    if (extension == QLatin1String(kPcapngSuffix)) {
        return {path, TCaptureFormat::kPcapng};
    }
    if (extension == QLatin1String(kPcapSuffix) || extension == QLatin1String("cap")) {
        return {path, TCaptureFormat::kPcap};
    }
    return {path, chosen};
}

std::int32_t PortFilterOfText(const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? value : kNoPortFilter;
}

TfrmMain::TfrmMain(TInterfaceSource interfaces, QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::TfrmMain>()), FInterfaces(std::move(interfaces)) {
    ui->setupUi(this);
    ui->memReport->setFont(ReportFont());

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    PopupMenu1->addAction(ui->N1);
    PopupMenu1->addSeparator()->setObjectName(QStringLiteral("N2"));
    PopupMenu1->addAction(ui->N3);
    PopupMenu1->addSeparator();
    PopupMenu1->addAction(ui->actSave);
    PopupMenu1->addAction(ui->actSaveText);
    PopupMenu1->addAction(ui->actOpen);
    // Their shortcuts work anywhere in the window, not only while the menu is open.
    addActions({ui->actSave, ui->actOpen});

    connect(ui->memReport, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        PopupMenu1->popup(ui->memReport->viewport()->mapToGlobal(at));
    });
    connect(ui->N1, &QAction::triggered, this, &TfrmMain::N1Click);
    connect(ui->N3, &QAction::triggered, this, &TfrmMain::N3Click);
    connect(ui->memReport, &TReportView::CopyRefused, this, &TfrmMain::CopyRefused);
    connect(ui->actSave, &QAction::triggered, this, &TfrmMain::actSaveClick);
    connect(ui->actOpen, &QAction::triggered, this, &TfrmMain::actOpenClick);
    connect(ui->actSaveText, &QAction::triggered, this, &TfrmMain::actSaveTextClick);
    connect(ui->btnJobCancel, &QToolButton::clicked, this, [this] {
        if (FJob) {
            FJob->cancel.store(true);
        }
    });
    FNoticeTimer = new QTimer(this);
    FNoticeTimer->setObjectName(QStringLiteral("noticeTimer"));
    FNoticeTimer->setSingleShot(true);
    FNoticeTimer->setInterval(kNoticeMs);
    connect(FNoticeTimer, &QTimer::timeout, ui->lblNotice, &QWidget::hide);
    FJobTimer = new QTimer(this);
    FJobTimer->setInterval(kJobProgressIntervalMs);
    connect(FJobTimer, &QTimer::timeout, this, [this] {
        if (FJob && FJob->total.load() > 0) {
            ui->prgJob->setValue(
                static_cast<int>(ui->prgJob->maximum() * FJob->done.load() / FJob->total.load()));
        }
    });
    connect(ui->btnStartStop, &QPushButton::clicked, this, &TfrmMain::btnStartStopClick);
    // The field's own text, as typed: an empty field or a lone sign means no filter at once.
    connect(ui->spePort->findChild<QLineEdit*>(), &QLineEdit::textChanged, this,
            [this](const QString& text) { FChannel->FPortFilter.store(PortFilterOfText(text)); });
    connect(ui->edtFilter, &QLineEdit::returnPressed, this, &TfrmMain::edtFilterReturnPressed);

    // Closing as desktop programs do; text size from anywhere in the window.
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    connect(quit, &QShortcut::activated, this, &QWidget::close);
    for (const QKeySequence& keys :
         {QKeySequence(QKeySequence::ZoomIn), QKeySequence(Qt::CTRL | Qt::Key_Equal)}) {
        connect(new QShortcut(keys, this), &QShortcut::activated, ui->memReport,
                &TReportView::ZoomIn);
    }
    connect(new QShortcut(QKeySequence::ZoomOut, this), &QShortcut::activated, ui->memReport,
            &TReportView::ZoomOut);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_0), this), &QShortcut::activated,
            ui->memReport, &TReportView::ZoomReset);
    connect(ui->memReport, &TReportView::ContentChanged, this, &TfrmMain::UpdateActions);

    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_G), this), &QShortcut::activated, this,
            &TfrmMain::AskGoToPacket);

    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, &TfrmMain::OpenFindBar);
    auto* closeFind = new QShortcut(QKeySequence(Qt::Key_Escape), ui->findBar);
    closeFind->setContext(Qt::WidgetWithChildrenShortcut);
    connect(closeFind, &QShortcut::activated, ui->btnFindClose, &QToolButton::click);
    connect(ui->btnFindClose, &QToolButton::clicked, this, [this] {
        ui->memReport->CancelFind();
        ui->lblFindStatus->clear();
        ui->findBar->hide();
        ui->memReport->setFocus();
    });
    connect(ui->btnFindNext, &QToolButton::clicked, this, [this] { FindInView(false); });
    connect(ui->btnFindPrevious, &QToolButton::clicked, this, [this] { FindInView(true); });
    connect(ui->edtFind, &QLineEdit::returnPressed, this,
            [this] { FindInView(QApplication::keyboardModifiers().testFlag(Qt::ShiftModifier)); });
    connect(ui->edtFind, &QLineEdit::textEdited, ui->lblFindStatus, &QLabel::clear);
    connect(ui->memReport, &TReportView::FindFinished, this, [this](bool found) {
        ui->lblFindStatus->setText(found ? QString() : QString::fromUtf8(kNotFoundText));
    });

    FChannel->FQueue.SetWakeup(
        [this] { QMetaObject::invokeMethod(this, &TfrmMain::DrainReports, Qt::QueuedConnection); });
    FormCreate();
    UpdateActions();
}

TfrmMain::~TfrmMain() {
    CancelJob();
    StopAllCaptures();
}

void TfrmMain::FormCreate() {
    FChannel->FPacketCount.store(0);
    FillInterfaceList();
}

void TfrmMain::FillInterfaceList() {
    for (const std::string& entry :
         InterfaceEntries(FInterfaces ? FInterfaces() : std::vector<TInterfaceAddress>{})) {
        ui->cbInterfaces->addItem(QString::fromStdString(entry));
    }
    if (ui->cbInterfaces->count() > 0) {
        ui->cbInterfaces->setCurrentIndex(0);
    } else {
        ui->memReport->SetPlainText(kNoInterfacesText);
        ui->btnStartStop->setEnabled(false);
    }
}

void TfrmMain::SetCaption(bool capturing) {
    const QString caption = QString::fromLatin1(capturing ? kStopCaption : kStartCaption);
    ui->btnStartStop->setText(caption);
    ui->btnStartStop->setAccessibleName(caption);
    UpdateActions();
}

void TfrmMain::StopCapture() {
    if (FSniffer) {
        FSniffer->Terminate();
        FSniffer = nullptr;
        SetCaption(false);
    }
}

void TfrmMain::btnStartStopClick() {
    if (FSniffer) {
        StopCapture();
        return;
    }
    auto* thread = new TSnifferThread(FChannel);
    thread->SetInterfaceAddress(AddressOfEntry(ui->cbInterfaces->currentText().toStdString()));
    // Compiled by the helper, which knows the interface's link type; a refused expression ends
    // the capture at once with libpcap's message (SnifferFinished).
    thread->SetFilterExpression(ui->edtFilter->text().toStdString());
    thread->SetFreeOnTerminate(true);
    const QPointer<TSnifferThread> guard(thread);
    connect(thread, &QThread::finished, this, [this, guard] { SnifferFinished(guard); });
    FSniffer = thread;
    std::erase_if(FCaptures, [](const auto& c) { return c.isNull(); });
    FCaptures.push_back(guard);
    thread->start();
    SetCaption(true);
}

void TfrmMain::SnifferFinished(const QPointer<TSnifferThread>& thread) {
    // A capture that ended by itself (it could not open, the interface went away) gives the
    // button back. `thread` may already be gone, and so then is FSniffer if it was that one.
    if (FSniffer.isNull() || FSniffer == thread) {
        FSniffer = nullptr;
        SetCaption(false);
        if (thread && thread->FilterRefused()) {
            FilterRefused();
        }
    }
}

void TfrmMain::edtFilterReturnPressed() {
    if (!Capturing() && ui->btnStartStop->isEnabled()) {
        btnStartStopClick();
    }
}

void TfrmMain::FilterRefused() {
    ui->edtFilter->setFocus(Qt::OtherFocusReason);
}

void TfrmMain::OpenFindBar() {
    ui->findBar->show();
    ui->edtFind->setFocus(Qt::ShortcutFocusReason);
    ui->edtFind->selectAll();
}

bool TfrmMain::FindInView(bool backward) {
    const QString text = ui->edtFind->text();
    ui->lblFindStatus->clear();
    if (text.isEmpty()) {
        return false;
    }
    switch (ui->memReport->Find(text, backward)) {
        case TReportView::TFindResult::kFound:
            return true;
        case TReportView::TFindResult::kSearching:
            // Many reports: the search goes on between events and reports when it ends.
            ui->lblFindStatus->setText(QString::fromUtf8(kSearchingText));
            return false;
        case TReportView::TFindResult::kNotFound:
            break;
    }
    ui->lblFindStatus->setText(QString::fromUtf8(kNotFoundText));
    return false;
}

void TfrmMain::AskGoToPacket() {
    bool ok = false;
    const QString text =
        QInputDialog::getText(this, QString::fromUtf8(kGoToTitle), QString::fromUtf8(kGoToLabel),
                              QLineEdit::Normal, {}, &ok);
    if (!ok) {
        return;
    }
    const std::uint64_t number = text.trimmed().toULongLong(&ok);
    if (!ok) {
        ShowNotice(QString::fromUtf8(kNotFoundText));
        return;
    }
    GoToPacket(number);
}

bool TfrmMain::GoToPacket(std::uint64_t number) {
    if (!ui->memReport->ShowPacket(number)) {
        ShowNotice(QString::fromUtf8(kNotFoundText));
        return false;
    }
    ui->lblNotice->hide();
    ui->memReport->setFocus();
    return true;
}

void TfrmMain::N1Click() {
    if (const std::uint64_t bytes = ui->memReport->TextBytesAtMost();
        bytes > TReportView::kCopyLimitBytes) {
        // Never built: the clipboard keeps what it had, and the view says what to do instead.
        CopyRefused(bytes);
        return;
    }
    QApplication::clipboard()->setText(ui->memReport->PlainText());
}

void TfrmMain::CopyRefused(std::uint64_t bytes) {
    // Under the view, where the user is looking, rather than at the end of a view they may be
    // scrolled far away from.
    ShowNotice(QString::fromUtf8(kCopyRefusedText)
                   .arg(bytes >> 20)
                   .arg(TReportView::kCopyLimitBytes >> 20));
}

void TfrmMain::ShowNotice(const QString& text) {
    ui->lblNotice->setText(text);
    ui->lblNotice->show();
    FNoticeTimer->start();
}

QString TfrmMain::Notice() const {
    return ui->lblNotice->isHidden() ? QString() : ui->lblNotice->text();
}

void TfrmMain::N3Click() {
    CancelJob();
    ui->memReport->Clear();
    FStoreError = 0;
}

void TfrmMain::UpdateActions() {
    const bool job = FJob != nullptr;
    // Entries with nothing to act on are disabled, their shortcuts with them.
    const bool empty = ui->memReport->Empty();
    ui->N1->setEnabled(!empty);
    ui->actSave->setEnabled(!job && ui->memReport->Store().DatagramCount() > 0);
    ui->actSaveText->setEnabled(!job && !empty);
    ui->actOpen->setEnabled(!job && !Capturing());
    ui->btnStartStop->setEnabled(ui->cbInterfaces->count() > 0 && !(job && FJobBlocksCapture));
}

void TfrmMain::StartJob(const QString& label, std::function<int(TJob&)> work,
                        std::function<void(int)> finished) {
    CancelJob();
    FJob = std::make_unique<TJob>();
    FJob->finished = std::move(finished);
    TJob* job = FJob.get();
    job->thread = std::thread([this, job, work = std::move(work)] {
        job->result = work(*job);
        // Queued: runs on the main thread, or never if the window is gone by then.
        QMetaObject::invokeMethod(this, &TfrmMain::JobFinished, Qt::QueuedConnection);
    });
    ui->lblJob->setText(label);
    ui->prgJob->setValue(0);
    ui->jobBar->show();
    FJobTimer->start();
    UpdateActions();
}

void TfrmMain::JobFinished() {
    if (!FJob) {
        return;
    }
    FJob->thread.join();
    const std::unique_ptr<TJob> job = std::move(FJob);
    FJobTimer->stop();
    ui->jobBar->hide();
    FJobBlocksCapture = false;
    UpdateActions();
    if (job->finished) {
        job->finished(job->result);
    }
}

void TfrmMain::CancelJob() {
    if (!FJob) {
        return;
    }
    FJob->cancel.store(true);
    JobFinished();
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
    const TCaptureSaveTarget target = CaptureSaveTarget(dialog.selectedFiles().constFirst(),
                                                        formatOf(dialog.selectedNameFilter()));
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
    StartStoreExport(path, [format](const TDatagramStore& store, std::size_t count,
                                    const std::string& file, const std::atomic<bool>& cancel,
                                    const std::function<void(std::size_t, std::size_t)>& progress) {
        return ExportCapture(store, count, file, format, cancel, progress);
    });
}

void TfrmMain::SaveText(const QString& path) {
    StartStoreExport(path, &ExportText);
}

void TfrmMain::StartStoreExport(const QString& path, TStoreExport exportTo) {
    const TDatagramStore& store = ui->memReport->Store();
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
                ui->memReport->AppendText(
                    ErrorReportText(path.toStdString() + ": " + SystemErrorText(error)));
            }
        });
}

void TfrmMain::OpenCapture(const QString& path) {
    if (Capturing()) {
        return;
    }
    CancelJob();
    ui->memReport->Clear();
    FStoreError = 0;
    // Read on a worker and handed over through the captures' queue: the view takes the
    // datagrams in slices as it does a capture's, and a large file never holds the window up.
    const std::shared_ptr<TCaptureChannel> channel = FChannel;
    auto lastRecord = std::make_shared<std::atomic<std::uint64_t>>(0);
    FJobBlocksCapture = true;
    StartJob(
        QString::fromUtf8(kOpeningText),
        [channel, lastRecord, path = path.toStdString(),
         filter = ui->edtFilter->text().toStdString()](TJob& job) {
            struct stat info {};
            job.total.store(stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size)
                                                           : 0);
            TEntryBatch batch;
            bool open = true;
            const auto handOver = [&] {
                open = channel->AppendEntries(std::move(batch), job.cancel) && open;
                batch = TEntryBatch();
            };
            std::string errorText;
            std::size_t bytesRead = 0;
            const int error = ReadCaptureFile(
                path,
                [&](const TFileDatagram& record) {
                    lastRecord->store(record.recordNumber, std::memory_order_relaxed);
                    bytesRead += record.datagram.size();
                    job.done.store(bytesRead, std::memory_order_relaxed);
                    if (PassesPortFilter(DecodePacketFields(record.datagram),
                                         channel->PortFilter())) {
                        batch.AddDatagram(record.recordNumber, record.timestampNs, record.datagram);
                    }
                    if (batch.Bytes() >= kFileBatchBytes) {
                        handOver();
                    }
                    return open && !job.cancel.load(std::memory_order_relaxed);
                },
                errorText, filter);
            // The line names the file: the reason alone does not say which one. A refused
            // expression is the expression's fault, whichever file.
            if (error == kFileFilterError) {
                batch.AddText(ErrorReportText(errorText));
            } else if (error == kFileFormatError) {
                batch.AddText(ErrorReportText(path + ": " + errorText));
            } else if (error != 0) {
                batch.AddText(ErrorReportText(path + ": " + SystemErrorText(error)));
            }
            handOver();
            return error;
        },
        [this, lastRecord](int error) {
            // A capture started now numbers on from the file's last record.
            FChannel->FPacketCount.store(lastRecord->load());
            if (error == kFileFilterError) {
                FilterRefused();
            }
        });
}

void TfrmMain::AppendToView(const TEntryBatch& batch) {
    if (FStoreError != 0) {
        return;
    }
    if (const int error = ui->memReport->AppendEntries(batch); error != 0) {
        // Everything stored so far stays; the capture cannot go on without a place to keep it.
        FStoreError = error;
        StopCapture();
        ui->memReport->AppendText(ErrorReport(error));
    }
}

void TfrmMain::DrainReports() {
    FDrainPending = false;
    QElapsedTimer slice;
    slice.start();
    TEntryBatch batch;
    bool more = false;
    while (!(more = slice.elapsed() >= kDrainSliceMs) && FChannel->FQueue.Pop(batch)) {
        AppendToView(batch);
        FChannel->FQueue.Recycle(std::move(batch));
        batch = TEntryBatch();
    }
    if (more && FChannel->FQueue.QueuedBytes() > 0 && !FDrainPending) {
        // The rest waits for the next turn, after input and painting.
        FDrainPending = true;
        QTimer::singleShot(1, this, &TfrmMain::DrainReports);
    }
}

void TfrmMain::StopAllCaptures() {
    // Cut off first: after this no capture reaches the window, whether it ends in time or not.
    FChannel->FQueue.Close();
    for (const auto& capture : FCaptures) {
        if (capture) {
            capture->Terminate();
        }
    }
    for (const auto& capture : FCaptures) {
        if (capture) {
            capture->wait(kCaptureStopWaitMs);
            if (capture->isFinished()) {
                delete capture.data();
            }
        }
    }
    FCaptures.clear();
    FSniffer = nullptr;
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    StopAllCaptures();
    QWidget::closeEvent(event);
}

}  // namespace kelvaro
