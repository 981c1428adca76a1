// A small bar graph of datagrams per second: one bar a second, scaled to the highest bar, in the
// palette's colours. It draws the counts it is handed and keeps none of its own history.
#pragma once

#include <QWidget>

#include <cstdint>
#include <span>
#include <vector>

namespace kelvaro {

class TRateGraph : public QWidget {
    Q_OBJECT

public:
    // Seconds the graph spans.
    static constexpr int kSeconds = 60;

    explicit TRateGraph(QWidget* parent = nullptr);

    // The counts of the last seconds, oldest first; at most kSeconds are drawn (the newest).
    void SetCounts(std::span<const std::uint64_t> perSecond);

    std::uint64_t Peak() const { return FPeak; }
    std::uint64_t Current() const { return FCounts.empty() ? 0 : FCounts.back(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // What the bar at `x` stands for, "2 с назад: 120 пак./с": the second it counts (before now)
    // and its rate; empty where there is no bar.
    QString TextAt(int x) const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void UpdateDescription();

    std::vector<std::uint64_t> FCounts;
    std::uint64_t FPeak = 0;
};

}  // namespace kelvaro
