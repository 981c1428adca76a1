/*
 * Reads a capture file into a channel through a batch intake, passing on progress in bytes, and
 * tells the intake how the reading ended before the final hand-over.
 */
#include "capture_file.h"
#include "capture_intake.h"
#include "import_export.h"

namespace kelvaro {

TFailure ImportCapture(const std::string& path, const std::string& filter, TCaptureChannel& channel,
                       const std::atomic<bool>& cancel,
                       const std::function<void(std::size_t done, std::size_t total)>& progress,
                       std::uint64_t& lastRecord) {
    // The channel outlives the reading: the intake only borrows it.
    TBatchIntake intake(std::shared_ptr<TSnifferHost>(std::shared_ptr<TSnifferHost>(), &channel),
                        TBatchIntake::TNumbering::kRecordPlace, cancel);
    intake.ReplaceViewAtFirstRecord();
    const TFailure failure =
        ReadCaptureFile(path, intake, filter, [&](std::uint64_t done, std::uint64_t total) {
            progress(static_cast<std::size_t>(done), static_cast<std::size_t>(total));
        });
    // Set after a failure or a cancellation too, so the caller learns how far the reading got.
    lastRecord = intake.LastRecord();
    // A failure is recorded even when `cancel` is set; a cancelled reading without one gets
    // neither call.
    if (failure) {
        intake.AddFailure(failure);
    } else if (!cancel.load()) {
        intake.EndedWhole();
    }
    intake.HandOver();
    return failure;
}

}  // namespace kelvaro
