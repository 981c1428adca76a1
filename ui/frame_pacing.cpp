#include "frame_pacing.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QScreen>
#include <QStyleOptionComplex>
#include <QStyleOptionSlider>
#include <QTimer>
#include <QWidget>
#include <QtMath>

#include <algorithm>
#include <utility>

namespace kelvaro {
namespace {

constexpr qreal kFallbackRefreshRate = 60;
// A screen that claims more than 250 Hz or less than 30 Hz is not believed that far.
constexpr int kShortestFrameMs = 4;
constexpr int kLongestFrameMs = 33;

}  // namespace

int FrameIntervalMs(const QWidget* widget) {
    const QScreen* screen = widget ? widget->screen() : nullptr;
    const qreal rate =
        screen && screen->refreshRate() > 0 ? screen->refreshRate() : kFallbackRefreshRate;
    return std::clamp(qRound(1000.0 / rate), kShortestFrameMs, kLongestFrameMs);
}

TWindowFramePacer::TWindowFramePacer(QWidget* window) : QObject(window), FWindow(window) {
    setObjectName(QStringLiteral("framePacer"));
    FFrameEnd = new QTimer(this);
    FFrameEnd->setSingleShot(true);
    FFrameEnd->setTimerType(Qt::PreciseTimer);
    // Asks again as Qt itself does; it holds further requests back until this one is served.
    connect(FFrameEnd, &QTimer::timeout, this, [this] {
        QCoreApplication::postEvent(FWindow, new QEvent(QEvent::UpdateRequest),
                                    Qt::LowEventPriority);
    });
    window->installEventFilter(this);
}

bool TWindowFramePacer::eventFilter(QObject* watched, QEvent* event) {
    // An update request is how every widget of the window gets its dirty parts drawn and
    // flushed to the screen, together.
    if (watched != FWindow || event->type() != QEvent::UpdateRequest) {
        return false;
    }
    const int frame = FrameIntervalMs(FWindow);
    const int interval = frame * (HeavilyFlooded() ? kHeavyFloodFrameFactor
                                  : Flooded()      ? kFloodFrameFactor
                                                   : 1);
    if (FSinceFrame.isValid() && FSinceFrame.elapsed() < interval) {
        FHeld = true;
        if (!FFrameEnd->isActive()) {
            FFrameEnd->start(
                static_cast<int>(std::max<qint64>(1, interval - FSinceFrame.elapsed())));
        }
        return true;
    }
    // A frame held, or asked for within a frame or so of the last one (the widgets pace their
    // own changes too), follows it back to back; one asked for after a pause ends the flood.
    const bool backToBack =
        FHeld || (FSinceFrame.isValid() && FSinceFrame.elapsed() <= kFloodFrameFactor * frame);
    FBackToBack = backToBack ? FBackToBack + 1 : 0;
    FHeavy = FEntriesSinceFrame > kHeavyFloodEntries;
    FEntriesSinceFrame = 0;
    FHeld = false;
    FSinceFrame.start();
    ++FFrames;
    return false;
}

TStripScrollBarStyle::TStripScrollBarStyle(QObject* owner)
    : QProxyStyle(QApplication::style()->name()) {
    setParent(owner);
}

void TStripScrollBarStyle::drawComplexControl(ComplexControl control,
                                              const QStyleOptionComplex* option, QPainter* painter,
                                              const QWidget* widget) const {
    const qreal ratio =
        std::max<qreal>(1.0, painter->device() ? painter->device()->devicePixelRatio() : 1.0);
    // Strips a whole number of device pixels high, so that each lands on whole pixels.
    const qreal strip = kStripDeviceRows / ratio;
    const QRectF area = option->rect;
    if (control != CC_ScrollBar || area.height() <= strip) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    // Each strip drawn whole into an image of its own: the style may set clips of its own, and
    // the image's edges bound every fill however it does.
    for (qreal top = area.top(); top < area.bottom(); top += strip) {
        const qreal rows = std::min(strip, area.bottom() - top);
        QImage piece(qCeil(area.width() * ratio), qCeil(rows * ratio),
                     QImage::Format_ARGB32_Premultiplied);
        piece.setDevicePixelRatio(ratio);
        piece.fill(Qt::transparent);
        QPainter piecePainter(&piece);
        piecePainter.setRenderHints(painter->renderHints());
        piecePainter.translate(-area.left(), -top);
        QProxyStyle::drawComplexControl(control, option, &piecePainter, widget);
        piecePainter.end();
        painter->drawImage(QPointF(area.left(), top), piece);
    }
}

TQuietScrollBar::TQuietScrollBar(QWidget* parent) : QScrollBar(Qt::Vertical, parent) {
    setStyle(new TStripScrollBarStyle(this));
}

bool TQuietScrollBar::TakeDeferredRepaint() {
    return std::exchange(FRepaintDeferred, false) && !(FShown && Look() == *FShown);
}

void TQuietScrollBar::sliderChange(SliderChange change) {
    if (change == SliderRangeChange || change == SliderValueChange || change == SliderStepsChange) {
        // Judged once, when the deferring ends: finding the handle asks the style each time.
        if (FDeferring) {
            FRepaintDeferred = true;
            return;
        }
        if (FShown && Look() == *FShown) {
            return;
        }
    }
    QScrollBar::sliderChange(change);
}

void TQuietScrollBar::paintEvent(QPaintEvent* event) {
    FShown = Look();
    QScrollBar::paintEvent(event);
}

void TQuietScrollBar::changeEvent(QEvent* event) {
    // A new style, font or size draws it otherwise.
    FShown.reset();
    QScrollBar::changeEvent(event);
}

void TQuietScrollBar::resizeEvent(QResizeEvent* event) {
    FShown.reset();
    QScrollBar::resizeEvent(event);
}

TQuietScrollBar::TLook TQuietScrollBar::Look() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return {
        style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
        value() <= minimum(), value() >= maximum()};
}

}  // namespace kelvaro
