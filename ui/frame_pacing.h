// Drawing no more often than the screen shows: the length of a frame of a widget's screen, a
// window that draws at most once a frame, and scroll bars drawn on the GUI thread alone and only
// when they look otherwise.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QProxyStyle>
#include <QScrollBar>

#include <cstdint>
#include <optional>

class QTimer;
class QWidget;

namespace kelvaro {

// The length of a frame of `widget`'s screen, in milliseconds: 60 Hz when the screen does not
// tell, and within bounds when it tells something odd.
int FrameIntervalMs(const QWidget* widget);

// Holds a window's repaints to one a frame of its screen. Under a flood every batch asks each
// widget it touches to repaint (the list's new rows, a scroll bar, the counts); those asked for
// within a frame of the last paint are drawn together when the frame ends. The first asked for
// after a pause is drawn at once, so a lone change reaches the screen without waiting. Once
// frames have followed each other back to back for a while, the window draws every third
// frame (20 a second at 60 Hz): rows scrolling by that fast are not read one frame at a time,
// and each frame costs the window and the X server the same whatever it shows. While more than
// kHeavyFloodEntries entries come between one frame drawn and the next (EntriesTaken), far more
// rows than the eye follows, every sixth frame is drawn (10 a second): a capture at the sender's
// ceiling then spends half as much on frames, while a quiet stream, or a steady one of a few
// thousand records a second, draws as before. The first change after such a flood waits for
// its frame at that pace, 100 ms at most at 60 Hz.
class TWindowFramePacer : public QObject {
    Q_OBJECT

public:
    // Paces `window` (a top-level widget), whose child it becomes.
    explicit TWindowFramePacer(QWidget* window);

    // Paints of the window let through so far, the held ones counting once when let through.
    std::uint64_t Frames() const { return FFrames; }
    // Frames back to back after which the window draws at a lower pace, and by how much lower.
    static constexpr int kFloodFrames = 3;
    static constexpr int kFloodFrameFactor = 3;
    // Whether it draws at that pace now.
    bool Flooded() const { return FBackToBack >= kFloodFrames; }
    // The window took in `count` more entries to show.
    void EntriesTaken(std::size_t count) { FEntriesSinceFrame += count; }
    // Entries between two frames of a flood past which it draws at a lower pace still, and how
    // low.
    static constexpr std::size_t kHeavyFloodEntries = 1000;
    static constexpr int kHeavyFloodFrameFactor = 6;
    // Whether it draws at that pace now.
    bool HeavilyFlooded() const { return Flooded() && FHeavy; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* FWindow;
    QTimer* FFrameEnd;
    QElapsedTimer FSinceFrame;
    std::uint64_t FFrames = 0;
    // A paint was held since the last frame; frames drawn one right after the other so far.
    bool FHeld = false;
    int FBackToBack = 0;
    // Entries taken since the last frame; the last frame let through brought more than
    // kHeavyFloodEntries.
    std::size_t FEntriesSinceFrame = 0;
    bool FHeavy = false;
};

// Draws scroll bars as the application's style does, in strips of a few dozen rows. Qt's raster
// engine hands a fill of more than about a hundred rows with anything but a plain colour (a
// style's gradient groove and handle) to a pool of threads, and waits for them: every paint of a
// tall scroll bar woke that pool. Strips stay under that size and are drawn on the GUI thread,
// each into an image of its own that is then copied in place.
class TStripScrollBarStyle : public QProxyStyle {
    Q_OBJECT

public:
    // The rows of a strip, in device pixels: the raster engine fills up to 95 rows itself.
    static constexpr int kStripDeviceRows = 64;

    explicit TStripScrollBarStyle(QObject* owner);

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget = nullptr) const override;
};

// A vertical scroll bar that repaints only when what it shows changes: the handle's place and
// length in pixels, and whether it stands at either end. Following a growing text or list moves
// neither once the handle is at its shortest, however much comes. It draws in strips
// (TStripScrollBarStyle). While deferring, such a change waits for the owner's next frame.
class TQuietScrollBar : public QScrollBar {
public:
    explicit TQuietScrollBar(QWidget* parent);

    void SetDeferring(bool deferring) { FDeferring = deferring; }
    // Whether a change that waited for the frame left the bar looking otherwise than drawn (a
    // range grown and the value brought to its end again leave it as it was); the wait ends.
    bool TakeDeferredRepaint();

protected:
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct TLook {
        QRect handle;
        bool atStart = false;
        bool atEnd = false;
        friend bool operator==(const TLook&, const TLook&) = default;
    };
    TLook Look() const;

    std::optional<TLook> FShown;
    bool FDeferring = false;
    bool FRepaintDeferred = false;
};

}  // namespace kelvaro
