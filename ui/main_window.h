// The program's window: the interface list, the port filter, Start/Stop and the report view.
#pragma once

#include <algorithm>

#include <QElapsedTimer>
#include <QPointer>
#include <QSettings>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <QString>

#include "capture_channel.h"
#include "entry_queue.h"
#include "import_export.h"
#include "interface_list.h"
#include "packet_report.h"
#include "rate_history.h"
#include "report_data.h"
#include "sniffer_thread.h"

class QCoreApplication;
class QLocale;
class QMenu;
class QTranslator;
class QTimer;
class QAction;
class QLabel;
class QLineEdit;

namespace Ui {
class TfrmMain;
}

namespace kelvaro {

class TDatagramStore;
class TPacketListModel;
class TStatusRow;
class TWindowFramePacer;

// Makes the capture thread for a press of Start; tests run their own helper through it.
using TSnifferFactory = std::function<TSnifferThread*(std::shared_ptr<TSnifferHost>)>;

// Installs Qt's own translations (qtbase) for `locale`, from where Qt keeps them, owned by `app`.
// Returns the translator, or null when there are none for that language.
QTranslator* InstallQtTranslations(QCoreApplication& app, const QLocale& locale);

// Where "Сохранить…" writes and in which format, given the name the user gave and the format of
// the filter chosen: a name ending in .pcapng or .pcap (.cap) says the format itself; any other
// name (none, a bare dot, another extension) gets the chosen format's extension, so that the file
// is what its name says and Open's filter shows it.
struct TCaptureSaveTarget {
    QString path;
    TCaptureFormat format;
};
TCaptureSaveTarget CaptureSaveTarget(const QString& path, TCaptureFormat chosen);

// The port filter the text of the filter field stands for: its integer, or -1 when it holds
// none (empty, a lone sign).
std::int32_t PortFilterOfText(const QString& text);

// The window's settings: the splitter as the user left it, the recent files, the cache's budget.
QSettings WindowSettings();

class TfrmMain : public QWidget {
    Q_OBJECT

public:
    // Time the view spends taking reports per turn of the event loop, so input and painting
    // keep their turn under any load.
    static constexpr int kDrainSliceMs = 12;
    // Most bytes of batches the store takes in one append while draining the queue.
    static constexpr std::size_t kJoinedBytes = 4u << 20;
    // kFloodDrains drains in a row, each begun within kDrainPauseFrames of the window's frames
    // after the one before, make a flood: the queue is then taken once a frame.
    static constexpr int kFloodDrains = 3;
    static constexpr int kDrainPauseFrames = 2;

    explicit TfrmMain(TInterfaceSource interfaces = QueryInterfaceAddresses,
                      QWidget* parent = nullptr);
    ~TfrmMain() override;

    // The channel's side that captures use, offered for tests and benchmarks that stand in for a
    // capture.
    std::uint64_t NextPacketNumber() { return FChannel->NextPacketNumber(); }
    std::int32_t PortFilter() const { return FChannel->PortFilter(); }
    bool AppendEntries(TEntryBatch&& batch, const std::atomic<bool>& cancel) {
        return FChannel->AppendEntries(std::move(batch), cancel);
    }
    TEntryBatch SpareBatch() { return FChannel->SpareBatch(); }
    // Segments of this size from the next one on, for tests that see several without filling
    // a disk.
    void SetSegmentBytes(std::uint64_t bytes) { FData->SetSegmentBytes(bytes); }

    // Appends to what the view shows, each entry on a line of its own. A batch that starts a
    // newly opened source's content (TEntryBatch::StartsContent) first replaces what the view
    // showed, its name and its counts with that source's. A store that fails ends the capture
    // with one error line, and no more datagrams are taken in until Clear (text lines still
    // are). Main thread only.
    void AppendToView(const TEntryBatch& batch);

    std::uint64_t PacketCount() const { return FChannel->PacketCount(); }
    bool Capturing() const { return !FSniffer.isNull(); }
    // Captures started and not yet ended and freed, the stopped ones included.
    std::size_t CapturesAlive() const {
        return static_cast<std::size_t>(std::count_if(FCaptures.begin(), FCaptures.end(),
                                                      [](const auto& c) { return !c.isNull(); }));
    }
    QMenu* PopupMenu() const { return PopupMenu1; }
    // The notice shown under the view for a few seconds, or empty when none is.
    QString Notice() const;

    // The find bar: opens it with the focus in its field; searches the view for its text,
    // wrapping around, and selects the match. Returns whether there was one.
    void OpenFindBar();
    bool FindInView(bool backward);

    // Go to a packet (Ctrl+G): shows the report of datagram `number` at the top of the view, or
    // says "не найдено" under it. Returns whether it was there.
    bool GoToPacket(std::uint64_t number);
    void AskGoToPacket();

    // Stops every capture, waits for each and cuts it off from the window.
    void StopAllCaptures();

    // The file actions without their dialogs. Each runs on a worker while the window goes on;
    // one at a time. Saving writes every datagram shown since the last Clear (under a display
    // filter, those it shows) to a pcap or pcapng file; opening replaces what the view shows with
    // the IPv4 and IPv6 datagrams of a pcap or pcapng file, numbered by their records' places in
    // it, once its first record is read (an Open that fails before it leaves the view, its name,
    // counts and numbering as they were, with the failure's line after it); saving the text
    // writes what Copy all would give.
    // A failure is an error line in the view and leaves no file.
    void SaveCapture(const QString& path);  // in the format the name asks for
    void SaveCapture(const QString& path, TCaptureFormat format);
    // A FIFO is read live (OpenStream).
    void OpenCapture(const QString& path);
    // The capture the command line names, opened at start as Open opens it; "-" is standard
    // input, read live and taken over: descriptor 0 is /dev/null from then on.
    void OpenAtStart(const QString& path);
    // Replaces what the view shows with the datagrams of the pcap or pcapng stream on `fd`, read
    // live by a capture thread as they arrive, numbered by their records' places in it, from its
    // first record on (until then the view stays as it is, and so it does when the stream fails
    // or is stopped before one); the button stops it as it stops a capture, and its end ends it
    // as a capture that ended by itself. Takes ownership of `fd`; it must never block a read
    // (O_NONBLOCK, or a description the thread reopens). A FIFO with no writer yet is waited on
    // until one writes or Stop. `name` names the stream in an error line (empty: none, as for
    // standard input).
    void OpenStream(int fd, const std::string& name = {});
    // OpenStream for the stream at `path` ("-": standard input), named after it (SourceNameOf).
    void OpenNamedStream(int fd, const QString& path);
    // What the file or FIFO at `path` is named in the title and the status row: its name without
    // its directory, on one line; "-" is standard input.
    static QString SourceNameOf(const QString& path);
    void SaveText(const QString& path);
    // Shows the capture kept in the cache `folder` as it was (from "Недавние"); a failure is an
    // error line.
    void OpenKept(const QString& folder);
    // Puts `path` first among the recent files.
    void RememberFile(const QString& path);
    // The most the cache of captures may hold: `keep` as --keep takes it (and kept as the setting
    // from then on); empty: the setting, else a share of the free space. A size that means
    // nothing is an error line, and false.
    bool SetCacheBudget(const std::string& keep);
    // A capture left by a window that did not close it is told of in one line.
    void TellInterruptedCaptures();
    bool JobRunning() const { return FJob != nullptr; }
    // Asks the running job, and the display filter's, to stop and waits for them: nothing reads
    // the store afterwards.
    void CancelJob();

    // The display filter ("Показать:"): Enter in its field narrows the packet list and the
    // report view to the entries its libpcap expression passes, tested on a worker; empty shows
    // every entry again.
    void ApplyDisplayFilter();
    // Stops a display filter being compiled or applied (Esc, a new Enter); the list stays as it
    // was.
    void CancelDisplayFilter();
    bool DisplayFilterRunning() const { return FDisplayFilterJob != nullptr; }

    // Captures started from now on use `factory`.
    void SetSnifferFactory(TSnifferFactory factory) { FSnifferFactory = std::move(factory); }
    // Shows the counts since the last Clear (or Open), the rate and the time under the cursor;
    // a timer calls it a few times a second.
    void UpdateStatusRow();

public slots:
    void btnStartStopClick();
    void N1Click();
    void N3Click();
    void actSaveClick();
    void actOpenClick();
    void actSaveTextClick();
    // Takes queued reports into the view for one slice of time.
    void DrainEntries();
    // The queue turned non-empty: drains now or, once drains have followed each other closely
    // for a while (a flood), a frame after the last one began (the window's frame, which is
    // longer in a flood). A flood's batches then cost the view one update per frame drawn,
    // which is all the screen shows, while a batch after a pause is taken at once.
    void EntriesQueued();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The packet list above the view: its model over the view's store, the splitter between them
    // as the user left it, and its rows following the view's.
    void SetUpPacketList();
    void PlacePacketList();
    // The rest of the window's parts, set up and connected by the constructor one by one.
    void SetUpMenu();
    void SetUpShortcuts();
    void SetUpStatusRow();
    void SetUpJobBar();
    void SetUpCaptureControls();
    void SetUpDisplayFilter();
    void SetUpFindBar();
    void SetUpRecentMenu();
    void FillRecentMenu();
    // A row of the list was chosen: its report at the top of the view, its time in the row.
    void ShowListEntry(std::size_t entry);
    void OpenListMenu(const QPoint& at);
    void FormCreate();
    void FillInterfaceList();
    void SetCaption(bool capturing);
    // The title and the status row name FSourceName; the row names FIncomingSource instead while
    // a stream has sent nothing.
    void ShowSource();
    void ShowRowSource();
    // An Open of the source named `name` begins: what earlier sources handed over is taken in,
    // and the new one's first batch makes it what the view shows (TakeIncomingSource), its counts
    // starting from the totals now.
    void AwaitSource(const QString& name);
    // The window's frame as it draws now: longer in a flood (TWindowFramePacer).
    int DrainIntervalMs() const;
    void TakeIncomingSource();
    // AppendToView without telling the view: the caller tells it once for all it took
    // (TReportData::TellAppended).
    void TakeIntoView(const TEntryBatch& batch);
    void TakeIntoView(std::span<const TEntryBatch> batches);
    // Batches of which only the first may start a new source's content.
    void TakeSourceBatches(std::span<const TEntryBatch> batches);
    // A stream being read that has sent no record yet.
    bool AwaitingData() const;
    // Starts `thread`, made by the factory and set up, as the window's capture. A stream source's
    // thread stores its last record in `streamLastRecord` as it ends.
    void StartSniffer(TSnifferThread* thread,
                      std::shared_ptr<std::atomic<std::uint64_t>> streamLastRecord = nullptr);
    void SnifferFinished(const QPointer<TSnifferThread>& thread);
    // Enter in the filter field: Start, when nothing is capturing.
    void edtFilterReturnPressed();
    // The filter expression was refused: the field gets the focus, its text kept for mending,
    // and is marked with the reason (the refused source's last line) until its text changes.
    void FilterRefused();
    void ShowFilterRefusal(const QString& reason);
    void ClearFilterRefusal();
    // A refused expression in `field`: framed in the error colour, with the reason in `label`
    // and told to screen readers; cleared when the text changes.
    void ShowFieldRefusal(QLineEdit* field, QLabel* label, const QString& reason);
    void ClearFieldRefusal(QLineEdit* field, QLabel* label);
    // The display filter's worker ended: its rows go to the list, or its refusal to the field.
    void DisplayFilterFinished();
    // Narrows the view to `index` and the list to `listShown` (`listTexts` of them text
    // entries), the same entries but for the view's leading empty line (an empty filter:
    // everything), each kept where the reader was.
    void ShowDisplayFilterRows(const TDisplayFilter& filter, TShownIndex index,
                               std::vector<std::size_t> listShown, std::size_t listTexts,
                               std::size_t tested);
    void ShowDisplayFilterProgress();
    void StopCapture();
    void CopyRefused(std::uint64_t bytes);
    void ShowNotice(const QString& text);
    void HideNotice();
    void UpdateActions();
    // The status row counts from what has come so far.
    void ResetStatusCounts();

    // A worker's progress, shared with the window.
    struct TJob {
        std::thread thread;
        std::atomic<bool> cancel{false};
        std::atomic<std::size_t> done{0};
        std::atomic<std::size_t> total{0};
        int result = 0;
        std::function<void(int)> finished;  // on the main thread, with the work's result
    };
    // Stops and waits for the file job only.
    void StopFileJob();
    void StartJob(const QString& label, std::function<int(TJob&)> work,
                  std::function<void(int)> finished);
    // Saves what the view shows through `exportTo` on a worker; a failure is an error line.
    using TStoreExport = std::function<int(const TDatagramStore&, std::size_t, const std::string&,
                                           const std::atomic<bool>&,
                                           const std::function<void(std::size_t, std::size_t)>&)>;
    void StartStoreExport(const QString& path, TStoreExport exportTo);
    void JobFinished();

    // What the view shows; the window keeps it, saves it and reads files into it.
    std::unique_ptr<TReportData> FData = std::make_unique<TReportData>();
    // The packet list's rows over FData's store; freed before it.
    std::unique_ptr<TPacketListModel> FPacketModel;
    std::unique_ptr<Ui::TfrmMain> ui;
    QMenu* PopupMenu1 = nullptr;
    // The list's context menu: the view's actions and the Time column's choices.
    QMenu* FListMenu = nullptr;
    QMenu* FRecentMenu = nullptr;
    TInterfaceSource FInterfaces;
    // The addresses the list offers, as the list was filled.
    std::vector<TInterfaceAddress> FInterfaceAddresses;
    // What the view shows, named in the title and the status row; empty: nothing named. A
    // capture's is fixed at Start, whatever the list shows afterwards.
    QString FSourceName;
    // The title with nothing named, as the form gives it.
    QString FIdleTitle;
    // The name OpenNamedStream gives the stream it starts.
    QString FStreamName;
    // The source an Open started, shown once its first record comes, and the totals its counts
    // start from.
    QString FIncomingSource;
    TIntakeTotals FIncomingTotals;
    // A new source's first batch, taken from the queue while a save was reading the store: it
    // waits, and everything after it with it, until the save has ended.
    std::optional<TEntryBatch> FHeldBatch;
    // Batches taken from the queue to go to the store together.
    std::vector<TEntryBatch> FJoined;
    std::shared_ptr<TCaptureChannel> FChannel = std::make_shared<TCaptureChannel>();
    QPointer<TSnifferThread> FSniffer;
    std::vector<QPointer<TSnifferThread>> FCaptures;
    // While FSniffer reads a stream: where its thread leaves the stream's last record as it ends
    // (a capture started afterwards numbers on from it). Null for a capture.
    std::shared_ptr<std::atomic<std::uint64_t>> FStreamLastRecord;
    bool FDrainPending = false;
    TWindowFramePacer* FPacer = nullptr;  // a child
    QElapsedTimer FSinceDrain;            // since the last drain began
    int FCloseDrains = 0;                 // drains in a row begun soon after the one before
    int FStoreError = 0;  // the errno with which the view's store failed, until Clear
    // The last text line the view took in: a refused filter's reason is its source's last line.
    std::string FLastTextLine;
    // A refusal whose line is still on its way to the view.
    bool FRefusalAwaitingLine = false;
    std::unique_ptr<TJob> FJob;
    // The display filter being compiled and applied; its number tells its end from an earlier
    // one's that was cancelled.
    struct TDisplayFilterJob;
    std::unique_ptr<TDisplayFilterJob> FDisplayFilterJob;
    std::uint64_t FDisplayFilterSerial = 0;
    QTimer* FDisplayFilterTimer = nullptr;
    bool FJobBlocksCapture = false;  // a file being opened numbers the datagrams
    QTimer* FJobTimer = nullptr;
    QTimer* FNoticeTimer = nullptr;
    TSnifferFactory FSnifferFactory;
    TStatusRow* FStatusRow = nullptr;
    QTimer* FStatusTimer = nullptr;
    TIntakeTotals FTotalsAtClear;  // what the view's counts start from
    TRateHistory FRateHistory;
    std::vector<std::uint64_t> FRatePerSecond;
};

}  // namespace kelvaro
