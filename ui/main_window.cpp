#include "main_window.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFontDatabase>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QTranslator>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "display_filter.h"
#include "error_line.h"
#include "import_export.h"
#include "live_capture.h"
#include "packet_list.h"
#include "packet_list_model.h"
#include "status_row.h"
#include "stream_datagrams.h"
#include "system_error.h"
#include "ui_main_window.h"

namespace kelvaro {
namespace {

constexpr char kNoInterfacesText[] =
    "Сетевые интерфейсы не обнаружены.\nПродолжение работы программы не возможно.";
constexpr char kStartCaption[] = "Start";
constexpr char kStopCaption[] = "Stop";
constexpr char kNotFoundText[] = "не найдено";
constexpr char kStandardInputText[] = "стандартный ввод";
// A stream handed over without a name.
constexpr char kUnnamedStreamText[] = "поток";
constexpr char kStandardInputPath[] = "-";
// "Kelvaro — 198.18.0.1 [eth0]": the title, then what is shown.
constexpr char kNamedTitle[] = "%1 — %2";
constexpr char kSearchingText[] = "поиск…";
constexpr int kReportFontPointSize = 8;
// How long closing the window waits for one capture; a capture wakes at once when stopped.
constexpr unsigned long kCaptureStopWaitMs = 2000;
constexpr int kJobProgressIntervalMs = 100;
constexpr char kGoToTitle[] = "Перейти к пакету";
constexpr char kGoToLabel[] = "Номер пакета:";
// A packet number: up to 20 digits, the most a 64-bit number has.
constexpr char kPacketNumberPattern[] = "[0-9]{1,20}";
constexpr char kCopyRefusedText[] =
    "Не скопировано: текст занимает около %1 МиБ, а буфер обмена принимает не больше %2 МиБ. "
    "Сохраните его через «Сохранить как текст…».";
// How long a notice under the view stays: long enough to read two lines.
constexpr int kNoticeMs = 8000;
// The status row reads the counters this often: lively to the eye, nothing to the capture.
constexpr int kStatusIntervalMs = 250;

// The packet list's height in a new window, in pixels: a handful of rows. The window grows by it,
// so the view keeps the height it had without the list.
constexpr int kPacketListHeight = 150;
// Where the window remembers the splitter between the list and the view.
constexpr char kSettingsOrganization[] = "Kelvaro";
constexpr char kSettingsApplication[] = "Kelvaro";
constexpr char kSplitterKey[] = "window/packetListSplitter";

// A refused filter expression: the field (named by %1) framed in the error colour.
constexpr char kRefusedFieldStyle[] =
    "QLineEdit#%1 { border: 2px solid %2; border-radius: 3px; padding: 1px 2px; }";

// The display filter's progress beside its field: entries tested of those kept.
constexpr char kDisplayFilterProgressText[] = "Отбор: %1 из %2…";
constexpr int kDisplayFilterProgressIntervalMs = 100;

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

// Go to a packet's question: its field takes digits only, as many as a packet number (64 bits)
// has, so a letter typed goes nowhere; without a digit there is nothing to confirm. A spin box
// would stop at 2^31.
class TPacketNumberDialog : public QInputDialog {
public:
    explicit TPacketNumberDialog(QWidget* parent) : QInputDialog(parent) {
        setWindowTitle(QString::fromUtf8(kGoToTitle));
        setLabelText(QString::fromUtf8(kGoToLabel));
        setInputMode(QInputDialog::TextInput);
        FField = findChild<QLineEdit*>();
        if (FField != nullptr) {
            FField->setValidator(new QRegularExpressionValidator(
                QRegularExpression(QString::fromLatin1(kPacketNumberPattern)), FField));
            FField->setInputMethodHints(Qt::ImhDigitsOnly);
            connect(FField, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
        }
    }

protected:
    void showEvent(QShowEvent* event) override {
        // Showing sets the button up anew.
        QInputDialog::showEvent(event);
        UpdateOk();
    }

private:
    void UpdateOk() {
        auto* buttons = findChild<QDialogButtonBox*>();
        if (QPushButton* ok = buttons ? buttons->button(QDialogButtonBox::Ok) : nullptr) {
            ok->setEnabled(FField == nullptr || FField->hasAcceptableInput());
        }
    }

    QLineEdit* FField = nullptr;
};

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

// The display filter's worker and what it hands back. The compiling process is ended through
// `stopFd`, an eventfd written to cancel.
struct TfrmMain::TDisplayFilterJob {
    std::thread thread;
    std::atomic<bool> cancel{false};
    std::atomic<std::size_t> done{0};
    // Set by the worker as it ends: the progress timer looks at it too, so the end is taken
    // even should the worker's queued call come late.
    std::atomic<bool> finished{false};
    std::size_t total = 0;
    int stopFd = -1;
    std::string expression;
    TDisplayFilter filter;
    std::vector<std::size_t> shown;
    std::string errorText;
    int result = 0;

    ~TDisplayFilterJob() {
        if (stopFd >= 0) {
            ::close(stopFd);
        }
    }
};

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

std::int32_t PortFilterOfText(const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? value : kNoPortFilter;
}

TfrmMain::TfrmMain(TInterfaceSource interfaces, QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::TfrmMain>()), FInterfaces(std::move(interfaces)) {
    ui->setupUi(this);
    FIdleTitle = windowTitle();
    ui->memReport->SetData(FData.get());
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
    SetUpPacketList();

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
    connect(FNoticeTimer, &QTimer::timeout, this, &TfrmMain::HideNotice);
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
            [this](const QString& text) { FChannel->SetPortFilter(PortFilterOfText(text)); });
    connect(ui->edtFilter, &QLineEdit::returnPressed, this, &TfrmMain::edtFilterReturnPressed);
    connect(ui->edtFilter, &QLineEdit::textChanged, this, &TfrmMain::ClearFilterRefusal);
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

    // Under everything else, as a window's status bar is.
    FStatusRow = new TStatusRow(this);
    ui->layoutMain->addWidget(FStatusRow);
    FStatusTimer = new QTimer(this);
    FStatusTimer->setObjectName(QStringLiteral("statusTimer"));
    FStatusTimer->setInterval(kStatusIntervalMs);
    connect(FStatusTimer, &QTimer::timeout, this, &TfrmMain::UpdateStatusRow);
    FStatusTimer->start();

    FChannel->Queue().SetWakeup(
        [this] { QMetaObject::invokeMethod(this, &TfrmMain::DrainEntries, Qt::QueuedConnection); });
    FormCreate();
    PlacePacketList();
    UpdateActions();
}

TfrmMain::~TfrmMain() {
    CancelJob();
    StopAllCaptures();
    ui->lstPackets->SetPacketModel(nullptr);
    // The data goes with the window's members, the view only after them, with its children.
    ui->memReport->SetData(nullptr);
}

void TfrmMain::SetUpPacketList() {
    FPacketModel = std::make_unique<TPacketListModel>(FData->Store());
    ui->lstPackets->SetPacketModel(FPacketModel.get());
    FPacketModel->Refresh();
    // The view tells of every batch it takes in (and of each Clear) once: so does the list.
    connect(ui->memReport, &TReportView::StoreReset, ui->lstPackets, &TPacketList::Reset);
    connect(ui->memReport, &TReportView::ContentChanged, ui->lstPackets, &TPacketList::Refresh);
    connect(ui->lstPackets, &TPacketList::EntrySelected, this, &TfrmMain::ShowListEntry);
    FListMenu = new QMenu(this);
    FListMenu->setObjectName(QStringLiteral("listMenu"));
    connect(ui->lstPackets, &QWidget::customContextMenuRequested, this, &TfrmMain::OpenListMenu);
}

void TfrmMain::PlacePacketList() {
    // The list may be collapsed, the view never; a window taller by the list keeps the view as
    // high as the form has it, measured once everything under it is in place.
    QSplitter* splitter = ui->splitView;
    splitter->setCollapsible(0, true);
    splitter->setCollapsible(1, false);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    layout()->activate();
    const int reportHeight = splitter->height();
    // Wide enough for the list's columns, as far as the screen allows.
    int wanted = std::max(width(), ui->lstPackets->WantedWidth());
    if (const QScreen* shown = screen(); shown != nullptr) {
        wanted = std::min(wanted, shown->availableGeometry().width());
    }
    // The display filter's field stands above the list's rows, which keep their height.
    const int paneHeight = kPacketListHeight + ui->layoutShow->sizeHint().height();
    resize(std::max(width(), wanted), height() + paneHeight + splitter->handleWidth());
    // Shared out at the splitter's new height, which the layout gives it only when shown, so each
    // part gets what it is given.
    splitter->resize(splitter->width(), reportHeight + paneHeight + splitter->handleWidth());
    splitter->setSizes({paneHeight, reportHeight});
    QSettings settings(QString::fromLatin1(kSettingsOrganization),
                       QString::fromLatin1(kSettingsApplication));
    splitter->restoreState(settings.value(QString::fromLatin1(kSplitterKey)).toByteArray());
    connect(splitter, &QSplitter::splitterMoved, this, [splitter] {
        QSettings(QString::fromLatin1(kSettingsOrganization),
                  QString::fromLatin1(kSettingsApplication))
            .setValue(QString::fromLatin1(kSplitterKey), splitter->saveState());
    });
}

void TfrmMain::ShowListEntry(std::size_t entry) {
    ui->memReport->ShowEntry(entry);
    const TStoredEntry stored = FData->Store().Entry(entry);
    FStatusRow->SetCaptureTime(stored.kind == TStoredKind::kText
                                   ? std::nullopt
                                   : std::optional<std::int64_t>(stored.timestampNs));
}

void TfrmMain::OpenListMenu(const QPoint& at) {
    // Built each time from the view's menu, so the list offers whatever the view offers.
    FListMenu->clear();
    FListMenu->addActions(PopupMenu1->actions());
    FListMenu->addSeparator();
    FListMenu->addMenu(ui->lstPackets->TimeMenu());
    FListMenu->popup(ui->lstPackets->viewport()->mapToGlobal(at));
}

void TfrmMain::FormCreate() {
    FChannel->ResetNumbering();
    FillInterfaceList();
}

void TfrmMain::FillInterfaceList() {
    FInterfaceAddresses = FInterfaces ? FInterfaces() : std::vector<TInterfaceAddress>{};
    for (const std::string& entry : InterfaceEntries(FInterfaceAddresses)) {
        ui->cbInterfaces->addItem(QString::fromStdString(entry));
    }
    if (ui->cbInterfaces->count() > 0) {
        ui->cbInterfaces->setCurrentIndex(0);
    } else {
        FData->ReplaceWithText(kNoInterfacesText);
        ui->btnStartStop->setEnabled(false);
    }
}

void TfrmMain::SetCaption(bool capturing) {
    const QString caption = QString::fromLatin1(capturing ? kStopCaption : kStartCaption);
    ui->btnStartStop->setText(caption);
    ui->btnStartStop->setAccessibleName(caption);
    UpdateActions();
    ShowSource();
}

void TfrmMain::NameSource(const QString& path) {
    if (path == QLatin1String(kStandardInputPath)) {
        FSourceName = QString::fromUtf8(kStandardInputText);
    } else {
        const QString name = QFileInfo(path).fileName();
        // A file name may hold any byte but '/' and NUL: the title and the row get one line.
        FSourceName =
            QString::fromStdString(OneLineText((name.isEmpty() ? path : name).toStdString()));
    }
    ShowSource();
}

void TfrmMain::OpenNamedStream(int fd, const QString& path) {
    NameSource(path);
    FStreamName = FSourceName;
    OpenStream(fd);
    FStreamName.clear();
}

void TfrmMain::ShowSource() {
    setWindowTitle(FSourceName.isEmpty()
                       ? FIdleTitle
                       : QString::fromUtf8(kNamedTitle).arg(FIdleTitle, FSourceName));
    FStatusRow->SetSource(FSourceName, AwaitingData());
}

bool TfrmMain::AwaitingData() const {
    return FSniffer && FStreamLastRecord && FSniffer->LastRecordNumber() == 0;
}

void TfrmMain::StopCapture() {
    if (FSniffer) {
        FSniffer->Terminate();
        if (FStreamLastRecord) {
            // Nothing more of it is shown.
            FChannel->ContinueNumberingAfter(FSniffer->LastRecordNumber());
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
    const QPointer<TSnifferThread> guard(thread);
    FStreamLastRecord = std::move(streamLastRecord);
    if (FStreamLastRecord && FStreamName.isEmpty()) {
        FSourceName = QString::fromUtf8(kUnnamedStreamText);
    }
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
        if (FSniffer && FStreamLastRecord) {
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

void TfrmMain::ApplyDisplayFilter() {
    CancelDisplayFilter();
    ClearFieldRefusal(ui->edtShow, ui->lblShowError);
    const std::string expression = ui->edtShow->text().toStdString();
    if (ui->edtShow->text().trimmed().isEmpty()) {
        ui->lstPackets->SetDisplayFilter({}, {}, 0);
        UpdateStatusRow();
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
        running->result =
            running->filter.Compile(running->expression, running->stopFd, running->errorText);
        if (running->result == 0) {
            running->result = FilterEntries(
                store, running->filter, 0, running->total, running->cancel,
                [running](std::size_t done) { running->done.store(done); }, running->shown);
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
    if (job->result == kCaptureFilterError) {
        ShowFieldRefusal(ui->edtShow, ui->lblShowError,
                         QString::fromStdString(FilterRefusedText(job->errorText)));
        return;
    }
    if (job->result != 0) {
        ShowFieldRefusal(ui->edtShow, ui->lblShowError,
                         QString::fromStdString(SystemErrorText(job->result)));
        return;
    }
    ui->lstPackets->SetDisplayFilter(job->filter, std::move(job->shown), job->total);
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
    TPacketNumberDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    bool ok = false;
    const std::uint64_t number = dialog.textValue().toULongLong(&ok);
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
    HideNotice();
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
    // Read out as the status row's figures are: the words as the description under its name,
    // and told as they come, since nothing moves the focus there.
    ui->lblNotice->setAccessibleDescription(text);
    ui->lblNotice->show();
    FNoticeTimer->start();
    for (const QAccessible::Event type : {QAccessible::DescriptionChanged, QAccessible::Alert}) {
        QAccessibleEvent event(ui->lblNotice, type);
        QAccessible::updateAccessibility(&event);
    }
}

void TfrmMain::HideNotice() {
    ui->lblNotice->hide();
    ui->lblNotice->setAccessibleDescription({});
}

QString TfrmMain::Notice() const {
    return ui->lblNotice->isHidden() ? QString() : ui->lblNotice->text();
}

void TfrmMain::N3Click() {
    CancelJob();
    FData->Clear();
    FStoreError = 0;
    if (!Capturing()) {
        FSourceName.clear();  // nothing shown, nothing named
        ShowSource();
    }
    ResetStatusCounts();
}

void TfrmMain::ResetStatusCounts() {
    FTotalsAtClear = FChannel->Totals();
    FRateHistory.Reset();
    UpdateStatusRow();
}

void TfrmMain::UpdateStatusRow() {
    const TIntakeTotals totals = FChannel->Totals();
    const bool capturing = Capturing();
    if (capturing) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        FRateHistory.Record(std::chrono::duration_cast<std::chrono::seconds>(now).count(),
                            totals.received);
    }
    const TIntakeTotals since = totals - FTotalsAtClear;
    // While a display filter narrows the list, "shown" is what the list shows.
    const std::size_t shown = FPacketModel->Filtered() ? FPacketModel->ShownDatagramCount()
                                                       : FData->Store().DatagramCount();
    FStatusRow->SetCounts({since.received, shown, since.filtered, since.kernelDropped,
                           capturing ? FRateHistory.Current() : 0});
    const auto& perSecond = FRateHistory.PerSecond();
    FRatePerSecond.assign(perSecond.begin(), perSecond.end());
    FStatusRow->SetRate(FRatePerSecond);
    std::optional<std::int64_t> time;
    if (const auto entry = ui->memReport->EntryAtSelectionStart();
        entry && entry->kind != TStoredKind::kText) {
        time = entry->timestampNs;
    }
    FStatusRow->SetCaptureTime(time);
    FStatusRow->SetSource(FSourceName, AwaitingData());
}

void TfrmMain::UpdateActions() {
    const bool job = FJob != nullptr;
    // Entries with nothing to act on are disabled, their shortcuts with them.
    const bool empty = ui->memReport->Empty();
    ui->N1->setEnabled(!empty);
    ui->actSave->setEnabled(!job && FData->Store().DatagramCount() > 0);
    ui->actSaveText->setEnabled(!job && !empty);
    ui->actOpen->setEnabled(!job && !Capturing());
    // A stream can be read, and stopped, on a machine without interfaces.
    ui->btnStartStop->setEnabled((ui->cbInterfaces->count() > 0 || Capturing()) &&
                                 !(job && FJobBlocksCapture));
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

void TfrmMain::AppendToView(const TEntryBatch& batch) {
    if (FStoreError != 0) {
        return;
    }
    if (const int error = FData->Append(batch); error != 0) {
        // Everything stored so far stays; the capture cannot go on without a place to keep it.
        FStoreError = error;
        StopCapture();
        FData->AppendText(ErrorReport(error));
        return;
    }
    // A source's last line comes last in its last batch.
    if (const std::size_t count = batch.Count(); count > 0) {
        if (const TEntryView last = batch.At(count - 1); last.kind == TEntryKind::kText) {
            FLastTextLine.assign(last.Text());
            if (FRefusalAwaitingLine && RefusalReason(FLastTextLine)) {
                FRefusalAwaitingLine = false;
                ShowFilterRefusal(*RefusalReason(FLastTextLine));
            }
        }
    }
}

void TfrmMain::DrainEntries() {
    FDrainPending = false;
    QElapsedTimer slice;
    slice.start();
    TEntryBatch batch;
    bool more = false;
    while (!(more = slice.elapsed() >= kDrainSliceMs) && FChannel->Queue().Pop(batch)) {
        AppendToView(batch);
        FChannel->Queue().Recycle(std::move(batch));
        batch = TEntryBatch();
    }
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
