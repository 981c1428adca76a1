// The window's file jobs: one worker at a time, its progress under the view, Cancel.
#include <QTimer>

#include "main_window.h"
#include "ui_main_window.h"

namespace kelvaro {
namespace {

constexpr int kJobProgressIntervalMs = 100;

}  // namespace

void TfrmMain::SetUpJobBar() {
    connect(ui->btnJobCancel, &QToolButton::clicked, this, [this] {
        if (FJob) {
            FJob->cancel.store(true);
        }
    });
    FJobTimer = new QTimer(this);
    FJobTimer->setInterval(kJobProgressIntervalMs);
    connect(FJobTimer, &QTimer::timeout, this, [this] {
        if (FJob && FJob->total.load() > 0) {
            ui->prgJob->setValue(
                static_cast<int>(ui->prgJob->maximum() * FJob->done.load() / FJob->total.load()));
        }
    });
}

void TfrmMain::StartJob(const QString& label, std::function<int(TJob&)> work,
                        std::function<void(int)> finished) {
    StopFileJob();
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
    if (FHeldBatch && !FDrainPending) {
        // A new source's first batch waited for the save to end.
        FDrainPending = true;
        QTimer::singleShot(0, this, &TfrmMain::DrainEntries);
    }
}

void TfrmMain::CancelJob() {
    CancelDisplayFilter();
    StopFileJob();
}

void TfrmMain::StopFileJob() {
    if (!FJob) {
        return;
    }
    FJob->cancel.store(true);
    JobFinished();
}

}  // namespace kelvaro
