// The window's captures: Start and Stop, a capture's end, a refused filter expression, and the
// reports the captures hand over, taken into the view in slices.
#include <QAccessible>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <optional>

#include "capture_cache.h"
#include "error_line.h"
#include "frame_pacing.h"
#include "main_window.h"
#include "status_row.h"
#include "system_error.h"
#include "ui_main_window.h"

namespace kelvaro {
namespace {

// How long closing the window waits for one capture; a capture wakes at once when stopped.
constexpr unsigned long kCaptureStopWaitMs = 2000;

// A refused filter expression: the field (named by %1) framed in the error colour.
constexpr char kRefusedFieldStyle[] =
    "QLineEdit#%1 { border: 2px solid %2; border-radius: 3px; padding: 1px 2px; }";

// The reason an error line gives ("Ошибка: " and the reason), or none for another line.
std::optional<QString> RefusalReason(const std::string& line) {
    const std::string prefix = ErrorLine({});
    if (line.size() <= prefix.size() || line.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    return QString::fromUtf8(line.data() + prefix.size(),
                             static_cast<qsizetype>(line.size() - prefix.size()));
}

// What a capture on the list's `entry` is named: its address and interface, "198.18.0.1 [eth0]".
QString CaptureSourceName(const std::vector<TInterfaceAddress>& addresses,
                          const std::string& entry) {
    for (const TInterfaceAddress& address : addresses) {
        if (FormatInterfaceEntry(address) == entry) {
            return QString::fromStdString(
                OneLineText(address.address + " [" + address.description + "]"));
        }
    }
    return QString::fromStdString(OneLineText(AddressOfEntry(entry)));
}

}  // namespace

void TfrmMain::SetUpCaptureControls() {
    connect(ui->btnStartStop, &QPushButton::clicked, this, &TfrmMain::btnStartStopClick);
    // The field's own text, as typed: an empty field or a lone sign means no filter at once.
    connect(ui->spePort->findChild<QLineEdit*>(), &QLineEdit::textChanged, this,
            [this](const QString& text) { FChannel->SetPortFilter(PortFilterOfText(text)); });
    connect(ui->edtFilter, &QLineEdit::returnPressed, this, &TfrmMain::edtFilterReturnPressed);
    connect(ui->edtFilter, &QLineEdit::textChanged, this, &TfrmMain::ClearFilterRefusal);
}

bool TfrmMain::AwaitingData() const {
    return FSniffer && FStreamLastRecord && FSniffer->LastRecordNumber() == 0;
}

void TfrmMain::StopCapture() {
    if (TSnifferThread* sniffer = FSniffer.data()) {
        sniffer->Terminate();
        if (FStreamLastRecord) {
            // Nothing more of it is shown; a stream that sent no record numbered nothing.
            if (const std::uint64_t last = sniffer->LastRecordNumber(); last != 0) {
                FChannel->ContinueNumberingAfter(last);
            }
        }
        FSniffer = nullptr;
        FStreamLastRecord = nullptr;
        SetCaption(false);
    }
}

void TfrmMain::btnStartStopClick() {
    if (FSniffer) {
        StopCapture();
        return;
    }
    auto* thread = FSnifferFactory ? FSnifferFactory(FChannel) : new TSnifferThread(FChannel);
    const std::string entry = ui->cbInterfaces->currentText().toStdString();
    thread->SetInterfaceAddress(AddressOfEntry(entry));
    FSourceName = CaptureSourceName(FInterfaceAddresses, entry);
    // Compiled by the helper, which knows the interface's link type; a refused expression ends
    // the capture at once with libpcap's message (SnifferFinished).
    thread->SetFilterExpression(ui->edtFilter->text().toStdString());
    StartSniffer(thread);
}

void TfrmMain::StartSniffer(TSnifferThread* thread,
                            std::shared_ptr<std::atomic<std::uint64_t>> streamLastRecord) {
    thread->SetFreeOnTerminate(true);
    // What a capture or a stream shows stays in the cache once cleared or closed.
    FData->SetKept(true);
    const QPointer<TSnifferThread> guard(thread);
    FStreamLastRecord = std::move(streamLastRecord);
    if (FStreamLastRecord) {
        // Taken on the thread as it ends, since the object may be gone by the time the window
        // hears of it.
        connect(
            thread, &QThread::finished, thread,
            [thread, last = FStreamLastRecord] { last->store(thread->LastRecordNumber()); },
            Qt::DirectConnection);
    }
    connect(thread, &QThread::finished, this, [this, guard] { SnifferFinished(guard); });
    FSniffer = thread;
    std::erase_if(FCaptures, [](const auto& c) { return c.isNull(); });
    FCaptures.push_back(guard);
    thread->start();
    SetCaption(true);
    // The rate counts from here.
    UpdateStatusRow();
}

void TfrmMain::SnifferFinished(const QPointer<TSnifferThread>& thread) {
    // A capture that ended by itself (it could not open, the interface went away) gives the
    // button back. `thread` may already be gone, and so then is FSniffer if it was that one.
    if (FSniffer.isNull() || FSniffer == thread) {
        if (FSniffer && FStreamLastRecord && FStreamLastRecord->load() != 0) {
            // The stream ended by itself.
            FChannel->ContinueNumberingAfter(FStreamLastRecord->load());
        }
        FSniffer = nullptr;
        FStreamLastRecord = nullptr;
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
    // The source has ended: once the queue is empty its last line is in the view.
    if (FChannel->Queue().QueuedBytes() == 0 && RefusalReason(FLastTextLine)) {
        ShowFilterRefusal(*RefusalReason(FLastTextLine));
        return;
    }
    ShowFilterRefusal({});
    FRefusalAwaitingLine = true;
}

void TfrmMain::ShowFilterRefusal(const QString& reason) {
    ShowFieldRefusal(ui->edtFilter, ui->lblFilterError, reason);
}

void TfrmMain::ShowFieldRefusal(QLineEdit* field, QLabel* label, const QString& reason) {
    // Marked where the user is looking, whatever part of the view is on screen.
    const QString colour = ErrorColour(palette()).name();
    field->setStyleSheet(QString::fromLatin1(kRefusedFieldStyle).arg(field->objectName(), colour));
    field->setAccessibleDescription(reason);
    QPalette colours;
    colours.setColor(QPalette::WindowText, ErrorColour(palette()));
    label->setPalette(colours);
    label->setText(reason);
    label->setAccessibleDescription(reason);
    label->setVisible(!reason.isEmpty());
    if (!reason.isEmpty()) {
        QAccessibleEvent alert(label, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
}

void TfrmMain::ClearFilterRefusal() {
    FRefusalAwaitingLine = false;
    ClearFieldRefusal(ui->edtFilter, ui->lblFilterError);
}

void TfrmMain::ClearFieldRefusal(QLineEdit* field, QLabel* label) {
    if (field->styleSheet().isEmpty()) {
        return;
    }
    field->setStyleSheet({});
    field->setAccessibleDescription({});
    label->clear();
    label->setAccessibleDescription({});
    label->hide();
}

void TfrmMain::AwaitSource(const QString& name) {
    // What the sources before handed over is taken in first, so that none of theirs can take
    // this one's name and counts.
    if (FHeldBatch) {
        TakeIntoView(*FHeldBatch);
        FHeldBatch.reset();
    }
    for (TEntryBatch batch; FChannel->Queue().Pop(batch); batch = TEntryBatch()) {
        TakeIntoView(batch);
        FChannel->Queue().Recycle(std::move(batch));
    }
    FData->TellAppended();
    FIncomingSource = name;
    // Nothing else counts meanwhile: Open waits for a capture to end, and a stream is one.
    FIncomingTotals = FChannel->Totals();
    ShowSource();
}

void TfrmMain::TakeIncomingSource() {
    // The display filter's worker reads the store let go of here.
    CancelDisplayFilter();
    FData->Clear();
    // A stream read live is kept in the cache as a capture is; a file opened is not copied there.
    FData->SetKept(Capturing());
    FStoreError = 0;
    FSourceName = FIncomingSource;
    FTotalsAtClear = FIncomingTotals;
    FRateHistory.Reset();
    ShowSource();
    UpdateStatusRow();
}

void TfrmMain::AppendToView(const TEntryBatch& batch) {
    TakeIntoView(batch);
    FData->TellAppended();
}

void TfrmMain::TakeIntoView(const TEntryBatch& batch) {
    TakeIntoView(std::span(&batch, 1));
}

void TfrmMain::TakeIntoView(std::span<const TEntryBatch> batches) {
    while (!batches.empty()) {
        // Batches of one source go in together; a batch that starts another source's content
        // clears the view first.
        std::size_t run = 1;
        while (run < batches.size() && !batches[run].StartsContent()) {
            ++run;
        }
        TakeSourceBatches(batches.first(run));
        batches = batches.subspan(run);
    }
}

void TfrmMain::TakeSourceBatches(std::span<const TEntryBatch> batches) {
    if (batches.front().StartsContent()) {
        TakeIncomingSource();
    }
    if (FStoreError == 0) {
        if (const int error = FData->AppendUntold(batches); error != 0) {
            // Everything stored so far stays; the capture cannot go on without a place to keep
            // it.
            FStoreError = error;
            StopCapture();
            FData->AppendText(ErrorLine(StoreFailureText(error, FData->Store().CacheFolderPath())));
            return;
        }
    } else {
        // Texts are kept in memory and still shown: an Open that failed says why.
        for (const TEntryBatch& batch : batches) {
            for (std::size_t i = 0; i < batch.Count(); ++i) {
                if (const TEntryView entry = batch.At(i); entry.kind == TEntryKind::kText) {
                    FData->AppendText(entry.Text());
                }
            }
        }
    }
    // A source's last line comes last in its last batch.
    for (const TEntryBatch& batch : batches) {
        const std::size_t count = batch.Count();
        FPacer->EntriesTaken(count);
        if (count == 0) {
            continue;
        }
        if (const TEntryView last = batch.At(count - 1); last.kind == TEntryKind::kText) {
            FLastTextLine.assign(last.Text());
            if (FRefusalAwaitingLine && RefusalReason(FLastTextLine)) {
                FRefusalAwaitingLine = false;
                ShowFilterRefusal(*RefusalReason(FLastTextLine));
            }
        }
    }
}

int TfrmMain::DrainIntervalMs() const {
    return FrameIntervalMs(this) * (FPacer->Flooded() ? TWindowFramePacer::kFloodFrameFactor : 1);
}

void TfrmMain::EntriesQueued() {
    if (FDrainPending) {
        return;
    }
    const int frame = DrainIntervalMs();
    const qint64 since = FSinceDrain.isValid() ? FSinceDrain.elapsed() : frame;
    if (since >= frame || FCloseDrains < kFloodDrains) {
        DrainEntries();
        return;
    }
    FDrainPending = true;
    QTimer::singleShot(static_cast<int>(frame - since), Qt::PreciseTimer, this,
                       &TfrmMain::DrainEntries);
}

void TfrmMain::DrainEntries() {
    FDrainPending = false;
    const bool close =
        FSinceDrain.isValid() && FSinceDrain.elapsed() < kDrainPauseFrames * DrainIntervalMs();
    FCloseDrains = close ? FCloseDrains + 1 : 0;
    FSinceDrain.start();
    QElapsedTimer slice;
    slice.start();
    bool more = false;
    bool held = false;
    while (!held && !(more = slice.elapsed() >= kDrainSliceMs)) {
        // The batches queued are taken together, up to kJoinedBytes: the store writes them at
        // once, which costs the kernel less per byte than a write for each.
        std::size_t bytes = 0;
        while (bytes < kJoinedBytes) {
            TEntryBatch batch;
            if (FHeldBatch) {
                batch = std::move(*FHeldBatch);
                FHeldBatch.reset();
            } else if (!FChannel->Queue().Pop(batch)) {
                break;
            }
            if (batch.StartsContent() && FJob && !FJobBlocksCapture) {
                // A save reads the store this batch would empty: the new content waits for it
                // to end (JobFinished).
                FHeldBatch = std::move(batch);
                held = true;
                more = false;
                break;
            }
            bytes += batch.Bytes();
            FJoined.push_back(std::move(batch));
        }
        if (FJoined.empty()) {
            break;
        }
        TakeIntoView(FJoined);
        for (TEntryBatch& batch : FJoined) {
            FChannel->Queue().Recycle(std::move(batch));
        }
        FJoined.clear();
    }
    FData->TellAppended();
    if (more && FChannel->Queue().QueuedBytes() > 0 && !FDrainPending) {
        // The rest waits for the next turn, after input and painting.
        FDrainPending = true;
        QTimer::singleShot(1, this, &TfrmMain::DrainEntries);
    }
}

void TfrmMain::StopAllCaptures() {
    // Cut off first: after this no capture reaches the window, whether it ends in time or not.
    FChannel->Queue().Close();
    for (const auto& capture : FCaptures) {
        if (TSnifferThread* thread = capture.data()) {
            thread->Terminate();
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

}  // namespace kelvaro
