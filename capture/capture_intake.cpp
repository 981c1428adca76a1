#include "capture_intake.h"

#include <algorithm>

#include "packet_report.h"
#include "report_formats.h"

namespace kelvaro {

TBatchIntake::TBatchIntake(std::shared_ptr<TSnifferHost> host, TNumbering numbering,
                           const std::atomic<bool>& cancel)
    : FHost(std::move(host)),
      FNumbering(numbering),
      FCancel(cancel),
      FLastHandOver(TClock::now()),
      FLastDropReport(FLastHandOver) {}

void TBatchIntake::Record(std::uint64_t recordNumber) {
    FLastRecord.store(recordNumber, std::memory_order_release);
    StartContent();
}

void TBatchIntake::EndedWhole() {
    StartContent();
}

void TBatchIntake::StartContent() {
    if (!FReplaceView) {
        return;
    }
    FReplaceView = false;
    // The lines the source gave before its first record and still holds go with it.
    FPending.MarkStartsContent();
    Drops(FDropsBeforeRecords);
}

bool TBatchIntake::Datagram(std::uint64_t recordNumber, std::int64_t timestampNs,
                            std::span<const std::uint8_t> datagram) {
    // Numbered by the host, a datagram holds its place among those taken since the last hand-over
    // until then; every one taken, filtered out or not, takes a number.
    ++FUncountedReceived;
    const std::uint64_t number =
        FNumbering == TNumbering::kRecordPlace ? recordNumber : FUncountedReceived;
    // The report is built when it is shown; here only a port filter needs the header.
    const std::int32_t portFilter = FHost->PortFilter();
    if (portFilter < 0 || PassesPortFilter(DecodePacketFields(datagram), portFilter)) {
        FPending.AddDatagram(number, timestampNs, datagram);
    } else {
        ++FUncountedFiltered;
    }
    return true;
}

void TBatchIntake::Drops(std::uint64_t droppedTotal) {
    if (FReplaceView) {
        // Counted with what the view shows until then, they would be another source's.
        FDropsBeforeRecords = droppedTotal;
        return;
    }
    if (droppedTotal > FDroppedTotal) {
        FHost->CountKernelDrops(droppedTotal - FDroppedTotal);
        FDroppedTotal = droppedTotal;
    }
}

bool TBatchIntake::DropsLine(const std::string& line) {
    // The writer told the drops counted so far in its own words; none of ours repeat them.
    const std::uint64_t told = FReplaceView ? FDropsBeforeRecords : FDroppedTotal;
    const std::uint64_t newDrops = told > FDropsReported ? told - FDropsReported : 0;
    FDropsReported = std::max(FDropsReported, told);
    FPending.AddDropsLine(line, newDrops);
    return true;
}

bool TBatchIntake::Comment(const std::string& line) {
    AddLine(line);
    return true;
}

bool TBatchIntake::ChunkTaken() {
    if (FPending.Bytes() >= kFlushBytes || TClock::now() - FLastHandOver >= kFlushInterval) {
        HandOver();
    }
    return FHostOpen && !FCancel.load(std::memory_order_relaxed);
}

int TBatchIntake::HandOverDue() {
    const auto now = TClock::now();
    if (now - FLastDropReport >= kDropReportInterval) {
        ReportKernelDrops();
    }
    if (!Holding()) {
        return -1;
    }
    const auto waited = now - FLastHandOver;
    if (waited >= kFlushInterval) {
        HandOver();
        return -1;
    }
    return static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(kFlushInterval - waited).count());
}

void TBatchIntake::HandOver() {
    FLastHandOver = TClock::now();
    if (FUncountedReceived != 0) {
        if (FNumbering == TNumbering::kHost) {
            FPending.AddToNumbers(FHost->TakePacketNumbers(FUncountedReceived) - 1);
        }
        FHost->CountDatagrams(FUncountedReceived, FUncountedFiltered);
        FUncountedReceived = FUncountedFiltered = 0;
    }
    if (FPending.Empty() && !FPending.StartsContent()) {
        return;
    }
    FHostOpen = FHost->AppendEntries(std::move(FPending), FCancel) && FHostOpen;
    FPending = FHost->SpareBatch();
}

void TBatchIntake::ReportKernelDrops() {
    FLastDropReport = TClock::now();
    if (FDroppedTotal <= FDropsReported) {
        return;
    }
    const std::uint64_t newDrops = FDroppedTotal - FDropsReported;
    const char* noun = newDrops == 1 ? "datagram" : "datagrams";
    FLine.clear();
    if (FDropsReported == 0) {
        formats::AppendFormatted(FLine, formats::kKernelDropsLine, newDrops, noun);
    } else {
        formats::AppendFormatted(FLine, formats::kKernelDropsWithTotalLine, newDrops, noun,
                                 FDroppedTotal);
    }
    FDropsReported = FDroppedTotal;
    FPending.AddDropsLine(FLine, newDrops);
}

}  // namespace kelvaro
