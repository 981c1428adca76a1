// Where the datagrams of every capture and every file read for the window go on the road: each is
// numbered, the port filter applied, counted, and handed to the host in batches, with the lines
// the window shows between them (kernel drops, the stream's comments, the failure at the end).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "capture_host.h"
#include "entry_queue.h"
#include "error_line.h"
#include "stream_road.h"

namespace kelvaro {

class TBatchIntake : public TRecordIntake {
public:
    enum class TNumbering : std::uint8_t {
        kRecordPlace,  // a datagram keeps its record's place in the stream, as a file's does
        kHost,         // the host numbers datagrams across all captures
    };
    // Batches wait this long at most before they are handed over, so that a quiet stream still
    // shows every datagram at once to the eye while a busy one hands over large batches.
    static constexpr auto kFlushInterval = std::chrono::milliseconds(5);
    static constexpr std::size_t kFlushBytes = 256 * 1024;
    // Kernel drops are told at most this often.
    static constexpr auto kDropReportInterval = std::chrono::seconds(1);

    // `cancel` ends any wait for the view: after it is set nothing more waits, and nothing
    // taken is dropped.
    TBatchIntake(std::shared_ptr<TSnifferHost> host, TNumbering numbering,
                 const std::atomic<bool>& cancel);

    void Opened() override { FOpened = true; }
    void Record(std::uint64_t recordNumber) override;
    bool Datagram(std::uint64_t recordNumber, std::int64_t timestampNs,
                  std::span<const std::uint8_t> datagram) override;
    void Drops(std::uint64_t droppedTotal) override;
    bool Comment(const std::string& line) override;
    bool DropsLine(const std::string& line) override;
    bool ChunkTaken() override;

    // Called before the reading starts: what the source shows replaces what the view showed,
    // from its first packet record on (the batch that holds it is marked,
    // TEntryBatch::StartsContent), so a source that fails before any record adds its lines to
    // the view as it is. Its drops are not counted before then.
    void ReplaceViewAtFirstRecord() { FReplaceView = true; }
    // The source was read to its end without a failure: one that had no packet record replaces
    // the view all the same, with nothing.
    void EndedWhole();

    // Room at the end of the batch being filled for `size` bytes read from the source, which
    // are then fed to the road; datagrams in the store's own blocks are kept there as they are
    // (TEntryBatch::ReadRoom). ReadTaken says how much the read filled.
    std::span<std::uint8_t> ReadRoom(std::size_t size) { return FPending.ReadRoom(size); }
    void ReadTaken(std::size_t room, std::size_t taken) { FPending.ReadTaken(room, taken); }

    // A line for the view, after what was taken before it.
    void AddLine(const std::string& line) { FPending.AddText(line); }
    // The failure's line, naming its source.
    void AddFailure(const TFailure& failure) { AddLine(FailureLine(failure)); }
    // Hands over what is held once it has waited kFlushInterval, and tells new kernel drops once
    // kDropReportInterval has passed: the milliseconds until it should be called again, -1 when
    // nothing is held.
    int HandOverDue();
    // Hands over everything held now.
    void HandOver();
    // Tells the kernel drops not yet told.
    void ReportKernelDrops();

    bool IsOpened() const { return FOpened; }
    // False once the host can show nothing more (the window is gone).
    bool HostOpen() const { return FHostOpen; }
    // The last packet record read; any thread.
    std::uint64_t LastRecord() const { return FLastRecord.load(std::memory_order_acquire); }

private:
    using TClock = std::chrono::steady_clock;
    // Marks what is held as the start of the source's content, once.
    void StartContent();
    bool Holding() const {
        return !FPending.Empty() || FPending.StartsContent() || FUncountedReceived != 0;
    }

    std::shared_ptr<TSnifferHost> FHost;
    const TNumbering FNumbering;
    const std::atomic<bool>& FCancel;
    TEntryBatch FPending;
    bool FOpened = false;
    bool FHostOpen = true;
    // The view is to be replaced at the first record, which has not come yet.
    bool FReplaceView = false;
    // The drops told before that record, counted once it comes.
    std::uint64_t FDropsBeforeRecords = 0;
    std::atomic<std::uint64_t> FLastRecord{0};
    // Datagrams taken in, and of them filtered out, since the host was last told.
    std::uint64_t FUncountedReceived = 0;
    std::uint64_t FUncountedFiltered = 0;
    TClock::time_point FLastHandOver;
    TClock::time_point FLastDropReport;
    std::uint64_t FDroppedTotal = 0;
    std::uint64_t FDropsReported = 0;
    std::string FLine;
};

}  // namespace kelvaro
