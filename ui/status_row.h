// The row under the view: what the view and the running capture have taken in, the rate as a
// graph, and when the datagram under the text cursor came. It shows what it is handed.
#pragma once

#include <QLabel>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <span>

class QHBoxLayout;

namespace kelvaro {

class TRateGraph;

// A label that may be narrowed below its text, which then ends in "…", so that a row of them
// stays whole in a small window.
class TElidingLabel : public QLabel {
    Q_OBJECT

public:
    explicit TElidingLabel(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The counts the row shows.
struct TStatusCounts {
    std::uint64_t received = 0;       // datagrams taken in (records read from a file)
    std::uint64_t shown = 0;          // of them in the view
    std::uint64_t filtered = 0;       // kept from the view by the port filter
    std::uint64_t kernelDropped = 0;  // lost before the capture saw them
    std::uint64_t perSecond = 0;      // the rate now
    friend bool operator==(const TStatusCounts&, const TStatusCounts&) = default;
};

// "Время: 2026-12-16 10:00:00.123456": a kernel timestamp (ns since the epoch) in local time;
// empty when the time cannot be shown.
QString CaptureTimeText(std::int64_t timestampNs);

// An error colour that reads on the palette's window: a dark red on light themes, a light one
// on dark themes.
QColor ErrorColour(const QPalette& palette);

class TStatusRow : public QWidget {
    Q_OBJECT

public:
    explicit TStatusRow(QWidget* parent = nullptr);

    void SetCounts(const TStatusCounts& counts);
    // Datagrams per second of the last seconds, oldest first.
    void SetRate(std::span<const std::uint64_t> perSecond);
    // The capture time of the datagram under the cursor; none for a text line or an empty view.
    void SetCaptureTime(std::optional<std::int64_t> timestampNs);
    // What the view shows ("198.18.0.1 [eth0]", "стандартный ввод", a file's name; empty: none
    // named), and whether that stream has sent nothing yet.
    void SetSource(const QString& name, bool awaitingData);

    const TStatusCounts& Counts() const { return FCounts; }

protected:
    void changeEvent(QEvent* event) override;

private:
    TElidingLabel* AddField(QHBoxLayout* layout, const char* name, const char* accessibleName);
    void UpdateDropColour();

    TStatusCounts FCounts;
    bool FCountsShown = false;
    std::optional<std::int64_t> FTime;
    bool FTimeShown = false;
    TElidingLabel* FSource = nullptr;
    TElidingLabel* FReceived = nullptr;
    TElidingLabel* FShown = nullptr;
    TElidingLabel* FFiltered = nullptr;
    TElidingLabel* FKernelDropped = nullptr;
    TElidingLabel* FRate = nullptr;
    TElidingLabel* FPeak = nullptr;
    TElidingLabel* FTimeLabel = nullptr;
    TRateGraph* FGraph = nullptr;
};

}  // namespace kelvaro
