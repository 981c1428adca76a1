#include "main_window.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QTranslator>

#include <chrono>
#include <optional>

#include "error_line.h"
#include "frame_pacing.h"
#include "main_window_display_filter.h"
#include "packet_list.h"
#include "packet_list_model.h"
#include "status_row.h"
#include "ui_main_window.h"

namespace kelvaro {
namespace {

constexpr char kNoInterfacesText[] =
    "Сетевые интерфейсы не обнаружены.\nПродолжение работы программы не возможно.";
constexpr char kStartCaption[] = "Start";
constexpr char kStopCaption[] = "Stop";
constexpr char kStandardInputText[] = "стандартный ввод";
// "Kelvaro — 198.18.0.1 [eth0]": the title, then what is shown.
constexpr char kNamedTitle[] = "%1 — %2";
constexpr int kReportFontPointSize = 8;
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
constexpr char kSplitterKey[] = "window/packetListSplitter";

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

std::int32_t PortFilterOfText(const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? value : kNoPortFilter;
}

TfrmMain::TfrmMain(TInterfaceSource interfaces, QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::TfrmMain>()), FInterfaces(std::move(interfaces)) {
    ui->setupUi(this);
    // Under a flood each batch asks the list, the view and their scroll bars to repaint: the
    // window draws what they ask for once a frame of the screen, and the list's scroll bar
    // without waking a pool of drawing threads.
    FPacer = new TWindowFramePacer(this);
    ui->lstPackets->verticalScrollBar()->setStyle(new TStripScrollBarStyle(ui->lstPackets));
    FIdleTitle = windowTitle();
    ui->memReport->SetData(FData.get());
    ui->memReport->setFont(ReportFont());
    SetUpMenu();
    SetUpPacketList();
    SetUpJobBar();
    FNoticeTimer = new QTimer(this);
    FNoticeTimer->setObjectName(QStringLiteral("noticeTimer"));
    FNoticeTimer->setSingleShot(true);
    FNoticeTimer->setInterval(kNoticeMs);
    connect(FNoticeTimer, &QTimer::timeout, this, &TfrmMain::HideNotice);
    SetUpCaptureControls();
    SetUpDisplayFilter();
    SetUpShortcuts();
    connect(ui->memReport, &TReportView::ContentChanged, this, &TfrmMain::UpdateActions);
    SetUpFindBar();
    SetUpStatusRow();

    FChannel->Queue().SetWakeup([this] {
        QMetaObject::invokeMethod(this, &TfrmMain::EntriesQueued, Qt::QueuedConnection);
    });
    FormCreate();
    PlacePacketList();
    UpdateActions();
}

QSettings WindowSettings() {
    return QSettings(QStringLiteral("Kelvaro"), QStringLiteral("Kelvaro"));
}

void TfrmMain::SetUpMenu() {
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
    SetUpRecentMenu();

    connect(ui->memReport, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        PopupMenu1->popup(ui->memReport->viewport()->mapToGlobal(at));
    });
    connect(ui->N1, &QAction::triggered, this, &TfrmMain::N1Click);
    connect(ui->N3, &QAction::triggered, this, &TfrmMain::N3Click);
    connect(ui->memReport, &TReportView::CopyRefused, this, &TfrmMain::CopyRefused);
    connect(ui->actSave, &QAction::triggered, this, &TfrmMain::actSaveClick);
    connect(ui->actOpen, &QAction::triggered, this, &TfrmMain::actOpenClick);
    connect(ui->actSaveText, &QAction::triggered, this, &TfrmMain::actSaveTextClick);
}

void TfrmMain::SetUpShortcuts() {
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
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_G), this), &QShortcut::activated, this,
            &TfrmMain::AskGoToPacket);
}

void TfrmMain::SetUpStatusRow() {
    // Under everything else, as a window's status bar is.
    FStatusRow = new TStatusRow(this);
    ui->layoutMain->addWidget(FStatusRow);
    FStatusTimer = new QTimer(this);
    FStatusTimer->setObjectName(QStringLiteral("statusTimer"));
    FStatusTimer->setInterval(kStatusIntervalMs);
    connect(FStatusTimer, &QTimer::timeout, this, &TfrmMain::UpdateStatusRow);
    FStatusTimer->start();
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
    QSettings settings = WindowSettings();
    splitter->restoreState(settings.value(QString::fromLatin1(kSplitterKey)).toByteArray());
    connect(splitter, &QSplitter::splitterMoved, this, [splitter] {
        WindowSettings().setValue(QString::fromLatin1(kSplitterKey), splitter->saveState());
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

QString TfrmMain::SourceNameOf(const QString& path) {
    if (path == QLatin1String(kStandardInputName)) {
        return QString::fromUtf8(kStandardInputText);
    }
    const QString name = QFileInfo(path).fileName();
    // A file name may hold any byte but '/' and NUL: the title and the row get one line.
    return QString::fromStdString(OneLineText((name.isEmpty() ? path : name).toStdString()));
}

void TfrmMain::OpenNamedStream(int fd, const QString& path) {
    FStreamName = SourceNameOf(path);
    OpenStream(fd, path == QLatin1String(kStandardInputName) ? std::string() : path.toStdString());
    FStreamName.clear();
}

void TfrmMain::ShowSource() {
    setWindowTitle(FSourceName.isEmpty()
                       ? FIdleTitle
                       : QString::fromUtf8(kNamedTitle).arg(FIdleTitle, FSourceName));
    ShowRowSource();
}

void TfrmMain::ShowRowSource() {
    // A stream that has sent nothing yet is named in the row, not yet in the title: the view
    // still shows what it showed.
    const bool awaiting = AwaitingData();
    FStatusRow->SetSource(awaiting ? FIncomingSource : FSourceName, awaiting);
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
    ShowRowSource();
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

void TfrmMain::closeEvent(QCloseEvent* event) {
    StopAllCaptures();
    QWidget::closeEvent(event);
}

}  // namespace kelvaro
