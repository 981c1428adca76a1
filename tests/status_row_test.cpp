#include <QApplication>
#include <QImage>
#include <QPalette>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rate_graph.h"
#include "rate_history.h"

namespace kelvaro {
namespace {

std::vector<std::uint64_t> Seconds(const TRateHistory& history) {
    return {history.PerSecond().begin(), history.PerSecond().end()};
}

TEST(RateHistory, CountsEachSecondFromTheRunningTotal) {
    TRateHistory history;
    history.Record(100, 7);  // the first reading only starts the count
    history.Record(100, 20);
    EXPECT_TRUE(history.PerSecond().empty());
    history.Record(101, 57);  // second 100 saw 50
    history.Record(101, 60);
    history.Record(104, 90);  // second 101 saw 33; 102 and 103 had no reading
    EXPECT_EQ(Seconds(history), (std::vector<std::uint64_t>{50, 33, 0, 0}));
    EXPECT_EQ(history.Current(), 0u);
    EXPECT_EQ(history.Peak(), 50u);
    // A reading from the past, or a total that went back, counts nothing.
    history.Record(103, 95);
    history.Record(105, 10);
    EXPECT_EQ(Seconds(history), (std::vector<std::uint64_t>{50, 33, 0, 0, 0}));
}

TEST(RateHistory, KeepsTheLastMinuteOnly) {
    TRateHistory history;
    std::uint64_t total = 0;
    for (std::int64_t second = 0; second <= 100; ++second) {
        history.Record(second, total);
        total += static_cast<std::uint64_t>(second);
    }
    ASSERT_EQ(history.PerSecond().size(), TRateHistory::kSeconds);
    EXPECT_EQ(history.PerSecond().front(), 40u);
    EXPECT_EQ(history.Current(), 99u);
    // After a long pause the last minute was quiet.
    history.Record(100'000, total + 5);
    EXPECT_EQ(history.PerSecond().size(), TRateHistory::kSeconds);
    EXPECT_EQ(history.Peak(), 0u);
    history.Reset();
    EXPECT_TRUE(history.PerSecond().empty());
}

// The graph as drawn: one bar per second from the right edge, the highest filling the height.
QImage Render(TRateGraph& graph) {
    graph.resize(graph.sizeHint());
    QImage image(graph.size(), QImage::Format_ARGB32);
    graph.render(&image);
    return image;
}

int BarHeight(const QImage& image, int x, QColor bar) {
    int height = 0;
    for (int y = 0; y < image.height(); ++y) {
        height += image.pixelColor(x, y) == bar ? 1 : 0;
    }
    return height;
}

TEST(RateGraph, BarsScaledToThePeakInThePalettesColours) {
    for (const bool dark : {false, true}) {
        TRateGraph graph;
        QPalette palette = graph.palette();
        if (dark) {
            palette.setColor(QPalette::Base, QColor(30, 30, 30));
            palette.setColor(QPalette::Highlight, QColor(40, 120, 220));
            graph.setPalette(palette);
        }
        const QColor bar = graph.palette().color(QPalette::Highlight);
        const std::vector<std::uint64_t> counts = {1, 1000, 0, 500};
        graph.SetCounts(counts);
        const QImage image = Render(graph);
        const int inner = image.height() - 2;
        const int newest = image.width() - 2;  // inside the frame
        EXPECT_EQ(BarHeight(image, newest, bar), inner / 2);
        EXPECT_EQ(BarHeight(image, newest - 3, bar), 0);
        EXPECT_EQ(BarHeight(image, newest - 6, bar), inner);
        EXPECT_EQ(BarHeight(image, newest - 9, bar), 1) << "a quiet second still shows";
        EXPECT_EQ(image.pixelColor(newest, 1), graph.palette().color(QPalette::Base));
        EXPECT_EQ(graph.accessibleDescription(),
                  "сейчас 500 пак./с, пик 1000 пак./с за последнюю минуту");
    }
}

TEST(RateGraph, DrawsTheLastMinuteOfWhatItIsHanded) {
    TRateGraph graph;
    std::vector<std::uint64_t> counts(90, 0);
    counts[10] = 1'000'000;  // older than a minute: not drawn, not the peak
    counts.back() = 3;
    graph.SetCounts(counts);
    EXPECT_EQ(graph.Peak(), 3u);
    EXPECT_EQ(graph.Current(), 3u);
    graph.SetCounts({});
    const QImage image = Render(graph);
    EXPECT_EQ(BarHeight(image, image.width() - 2, graph.palette().color(QPalette::Highlight)), 0);
}

}  // namespace
}  // namespace kelvaro

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
