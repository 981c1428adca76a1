#include "rate_graph.h"

#include <QEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>

namespace kelvaro {
namespace {

// A bar two pixels wide and a pixel apart reads well at scale 1; Qt scales it with the screen.
constexpr int kBarWidth = 2;
constexpr int kBarGap = 1;
constexpr int kHeight = 18;
constexpr int kFrame = 1;

}  // namespace

TRateGraph::TRateGraph(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(tr("Пакетов в секунду"));
    UpdateDescription();
}

void TRateGraph::SetCounts(std::span<const std::uint64_t> perSecond) {
    const std::size_t shown = std::min<std::size_t>(perSecond.size(), kSeconds);
    const auto newest = perSecond.subspan(perSecond.size() - shown);
    if (std::equal(newest.begin(), newest.end(), FCounts.begin(), FCounts.end())) {
        return;
    }
    FCounts.assign(newest.begin(), newest.end());
    FPeak = FCounts.empty() ? 0 : *std::max_element(FCounts.begin(), FCounts.end());
    UpdateDescription();
    update();
}

QSize TRateGraph::sizeHint() const {
    return {kSeconds * (kBarWidth + kBarGap) - kBarGap + 2 * kFrame, kHeight};
}

QSize TRateGraph::minimumSizeHint() const {
    return sizeHint();
}

void TRateGraph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPalette& colours = palette();
    const QRect area = rect();
    painter.fillRect(area, colours.color(QPalette::Base));
    painter.setPen(colours.color(QPalette::Mid));
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    if (FPeak == 0) {
        return;
    }
    const QRect inside = area.adjusted(kFrame, kFrame, -kFrame, -kFrame);
    const QColor bar = colours.color(QPalette::Highlight);
    // The newest second at the right edge, so the graph moves left as time goes on.
    int right = inside.right() + 1;
    for (auto it = FCounts.rbegin(); it != FCounts.rend() && right > inside.left(); ++it) {
        const int left = std::max(right - kBarWidth, inside.left());
        // Any second with traffic shows at least one pixel.
        const auto height = static_cast<int>(
            (*it * static_cast<std::uint64_t>(inside.height()) + FPeak - 1) / FPeak);
        if (height > 0) {
            painter.fillRect(QRect(left, inside.bottom() + 1 - height, right - left, height), bar);
        }
        right -= kBarWidth + kBarGap;
    }
}

QString TRateGraph::TextAt(int x) const {
    // Bars stand from the right edge inwards, newest first, each with the gap to its left.
    const int right = width() - kFrame;
    if (x >= right || x < kFrame) {
        return {};
    }
    const auto back = static_cast<std::size_t>((right - 1 - x) / (kBarWidth + kBarGap));
    if (back >= FCounts.size()) {
        return {};
    }
    return tr("%1 с назад: %2 пак./с").arg(back + 1).arg(FCounts[FCounts.size() - 1 - back]);
}

bool TRateGraph::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QString text = TextAt(help->pos().x());
        if (text.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            // Follows the pointer from bar to bar.
            QToolTip::showText(help->globalPos(), text, this, QRect(help->pos(), QSize(1, 1)));
        }
        return true;
    }
    return QWidget::event(event);
}

void TRateGraph::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) {
        update();
    }
    QWidget::changeEvent(event);
}

void TRateGraph::UpdateDescription() {
    setAccessibleDescription(
        tr("сейчас %1 пак./с, пик %2 пак./с за последнюю минуту").arg(Current()).arg(FPeak));
}

}  // namespace kelvaro
