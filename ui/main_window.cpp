#include "main_window.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QLineEdit>
#include <QMenu>
#include <QShortcut>
#include <QTimer>

#include "system_error.h"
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

    connect(ui->memReport, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        PopupMenu1->popup(ui->memReport->viewport()->mapToGlobal(at));
    });
    connect(ui->N1, &QAction::triggered, this, &TfrmMain::N1Click);
    connect(ui->N3, &QAction::triggered, this, &TfrmMain::N3Click);
    connect(ui->btnStartStop, &QPushButton::clicked, this, &TfrmMain::btnStartStopClick);
    // The field's own text, as typed: an empty field or a lone sign means no filter at once.
    connect(ui->spePort->findChild<QLineEdit*>(), &QLineEdit::textChanged, this,
            [this](const QString& text) { FChannel->FPortFilter.store(PortFilterOfText(text)); });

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
}

TfrmMain::~TfrmMain() {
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
    }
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

void TfrmMain::N1Click() {
    QApplication::clipboard()->setText(ui->memReport->PlainText());
}

void TfrmMain::N3Click() {
    ui->memReport->Clear();
    FStoreError = 0;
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
