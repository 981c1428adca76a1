// The display filter ("Показать:"): an expression compiled and tested on a worker, narrowing the
// packet list and the report view to the entries it passes.
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "live_capture.h"
#include "main_window.h"
#include "main_window_display_filter.h"
#include "packet_list.h"
#include "packet_list_model.h"
#include "report_view.h"
#include "stream_datagrams.h"
#include "system_error.h"
#include "ui_main_window.h"

namespace kelvaro {
namespace {

// The display filter's progress beside its field: entries tested of those kept.
constexpr char kDisplayFilterProgressText[] = "Отбор: %1 из %2…";

constexpr int kDisplayFilterProgressIntervalMs = 100;

}  // namespace

void TfrmMain::SetUpDisplayFilter() {
    connect(ui->edtShow, &QLineEdit::returnPressed, this, &TfrmMain::ApplyDisplayFilter);
    connect(ui->edtShow, &QLineEdit::textChanged, this, [this](const QString& text) {
        ClearFieldRefusal(ui->edtShow, ui->lblShowError);
        // The field's clear button shows everything again, as Enter on an empty field would.
        if (text.isEmpty() && (FPacketModel->Filtered() || DisplayFilterRunning())) {
            ApplyDisplayFilter();
        }
    });
    // Esc in the field stops a filter under way (eventFilter).
    ui->edtShow->installEventFilter(this);
    FDisplayFilterTimer = new QTimer(this);
    FDisplayFilterTimer->setInterval(kDisplayFilterProgressIntervalMs);
    connect(FDisplayFilterTimer, &QTimer::timeout, this, &TfrmMain::ShowDisplayFilterProgress);
}

void TfrmMain::ApplyDisplayFilter() {
    CancelDisplayFilter();
    ClearFieldRefusal(ui->edtShow, ui->lblShowError);
    const std::string expression = ui->edtShow->text().toStdString();
    if (ui->edtShow->text().trimmed().isEmpty()) {
        ShowDisplayFilterRows({}, {}, {}, 0, 0);
        return;
    }
    if (expression.size() > kMaxFilterBytes) {
        ShowFieldRefusal(ui->edtShow, ui->lblShowError,
                         QString::fromStdString(FilterRefusedText(FilterTooLongReason())));
        return;
    }
    auto job = std::make_unique<TDisplayFilterJob>();
    job->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (job->stopFd < 0) {
        ShowFieldRefusal(ui->edtShow, ui->lblShowError,
                         QString::fromStdString(SystemErrorText(errno)));
        return;
    }
    job->expression = expression;
    const TDatagramStore& store = FData->Store();
    job->total = store.Count();
    const std::uint64_t serial = ++FDisplayFilterSerial;
    TDisplayFilterJob* running = job.get();
    running->thread = std::thread([this, running, serial, &store] {
        running->failure = running->filter.Compile(running->expression, running->stopFd);
        if (!running->failure) {
            running->failure = TFailure::System(FilterEntries(
                store, running->filter, 0, running->total, running->cancel,
                [running](std::size_t done) { running->done.store(done); }, running->shown));
        }
        if (!running->failure && !running->cancel.load()) {
            // Millions of entries are taken in by the window at once: their copies and the
            // view's line index are made here.
            running->listShown = running->shown;
            running->index = TReportDocument::IndexShown(store, std::move(running->shown));
            running->listTexts = running->index.texts;
            // The list has no row for a cleared view's leading empty line.
            if (std::vector<std::size_t>& list = running->listShown;
                !list.empty() && list.front() == store.First() &&
                store.Entry(list.front()).kind == TStoredKind::kText &&
                store.Entry(list.front()).size == 0) {
                list.erase(list.begin());
                list.shrink_to_fit();
                --running->listTexts;
            }
        }
        running->finished.store(true, std::memory_order_release);
        // Queued: runs on the main thread, or never if the window is gone by then; a later
        // filter's number tells a cancelled one's end apart.
        QMetaObject::invokeMethod(
            this,
            [this, serial] {
                if (FDisplayFilterJob && serial == FDisplayFilterSerial) {
                    DisplayFilterFinished();
                }
            },
            Qt::QueuedConnection);
    });
    FDisplayFilterJob = std::move(job);
    ShowDisplayFilterProgress();
    FDisplayFilterTimer->start();
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui->edtShow && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && DisplayFilterRunning()) {
        CancelDisplayFilter();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmMain::CancelDisplayFilter() {
    FDisplayFilterTimer->stop();
    ui->lblShowProgress->clear();
    if (!FDisplayFilterJob) {
        return;
    }
    FDisplayFilterJob->cancel.store(true);
    const std::uint64_t one = 1;
    // Ends the compiling process at once; a full counter has been written to already.
    [[maybe_unused]] const ssize_t written = write(FDisplayFilterJob->stopFd, &one, sizeof one);
    FDisplayFilterJob->thread.join();
    FDisplayFilterJob.reset();
}

void TfrmMain::DisplayFilterFinished() {
    FDisplayFilterTimer->stop();
    ui->lblShowProgress->clear();
    FDisplayFilterJob->thread.join();
    const std::unique_ptr<TDisplayFilterJob> job = std::move(FDisplayFilterJob);
    if (job->failure) {
        // A refused expression's reason says what it is about; a system failure's is its text.
        ShowFieldRefusal(ui->edtShow, ui->lblShowError,
                         QString::fromStdString(FailureReason(job->failure)));
        return;
    }
    ShowDisplayFilterRows(job->filter, std::move(job->index), std::move(job->listShown),
                          job->listTexts, job->total);
}

void TfrmMain::ShowDisplayFilterRows(const TDisplayFilter& filter, TShownIndex index,
                                     std::vector<std::size_t> listShown, std::size_t listTexts,
                                     std::size_t tested) {
    // Taken before the view's lines move: the entry on its top, or whether it follows.
    const TReportView::TPlace place = ui->memReport->Place();
    // The view shows what the list shows; each keeps its own index of the entries, so that each
    // tests what comes as it takes it in.
    FData->SetIndexedDisplayFilter(filter, std::move(index), tested);
    ui->memReport->ReturnTo(place);
    // A row still selected in the list puts its report on the view's top again (ShowListEntry).
    ui->lstPackets->SetDisplayFilter(filter, std::move(listShown), tested, listTexts);
    UpdateStatusRow();
}

void TfrmMain::ShowDisplayFilterProgress() {
    if (!FDisplayFilterJob) {
        return;
    }
    if (FDisplayFilterJob->finished.load(std::memory_order_acquire)) {
        DisplayFilterFinished();
        return;
    }
    ui->lblShowProgress->setText(QString::fromUtf8(kDisplayFilterProgressText)
                                     .arg(FDisplayFilterJob->done.load())
                                     .arg(FDisplayFilterJob->total));
}

}  // namespace kelvaro
