#include "status_row.h"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>

#include "rate_graph.h"

namespace kelvaro {
namespace {

constexpr char kReceivedText[] = "Пакетов: %1";
constexpr char kShownText[] = "показано: %1";
constexpr char kFilteredText[] = "отброшено фильтром: %1";
constexpr char kKernelDroppedText[] = "потеряно ядром: %1";
constexpr char kRateText[] = "%1 пак./с";
// The graph's scale: the highest bar stands for this rate.
constexpr char kPeakText[] = "макс. %1";
constexpr char kTimeText[] = "Время: %1.%2";
constexpr char kTimeFormat[] = "yyyy-MM-dd HH:mm:ss";
constexpr char kAwaitingDataText[] = "%1 — ожидание данных…";
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerMicrosecond = 1'000;
// The fields stand apart by about two spaces, the graph a little further.
constexpr int kFieldSpacing = 12;
constexpr int kLineSpacing = 2;
constexpr int kMarginLeft = 8;
constexpr int kMarginTop = 2;
constexpr int kMarginRight = 11;
constexpr int kMarginBottom = 4;
// Red, strong enough to stand out from the text, light or dark to read on the window.
constexpr int kErrorHue = 0;
constexpr int kErrorSaturation = 200;
constexpr int kErrorLightnessOnLight = 100;
constexpr int kErrorLightnessOnDark = 175;
constexpr int kDarkWindowLightness = 128;

}  // namespace

TElidingLabel::TElidingLabel(QWidget* parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setTextFormat(Qt::PlainText);
}

QSize TElidingLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + margins.left() + margins.right(),
            QLabel::minimumSizeHint().height()};
}

void TElidingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect();
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(area, static_cast<int>(alignment()),
                     fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

QString CaptureTimeText(std::int64_t timestampNs) {
    // Whole seconds rounded down, so that a time before the epoch keeps its fraction positive.
    std::int64_t seconds = timestampNs / kNsPerSecond;
    std::int64_t fraction = timestampNs % kNsPerSecond;
    if (fraction < 0) {
        --seconds;
        fraction += kNsPerSecond;
    }
    const QDateTime time = QDateTime::fromSecsSinceEpoch(seconds);
    if (!time.isValid()) {
        return {};
    }
    return QString::fromUtf8(kTimeText)
        .arg(time.toString(QLatin1String(kTimeFormat)))
        .arg(fraction / kNsPerMicrosecond, 6, 10, QLatin1Char('0'));
}

QColor ErrorColour(const QPalette& palette) {
    const bool dark = palette.color(QPalette::Window).lightness() < kDarkWindowLightness;
    return QColor::fromHsl(kErrorHue, kErrorSaturation,
                           dark ? kErrorLightnessOnDark : kErrorLightnessOnLight);
}

TStatusRow::TStatusRow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("statusRow"));
    setAccessibleName(QStringLiteral("Состояние"));
    // Never squeezed out by the view: the row keeps its height, and its fields elide.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Two lines: the counts, then the rate and the time; together they would not fit the
    // window's usual width. Above them, what is shown.
    auto* lines = new QVBoxLayout(this);
    lines->setContentsMargins(kMarginLeft, kMarginTop, kMarginRight, kMarginBottom);
    lines->setSpacing(kLineSpacing);
    // What is shown on a line of its own above them, when something is named: beside the
    // counts it would squeeze them into "…".
    FSource = new TElidingLabel(this);
    FSource->setObjectName(QStringLiteral("lblSource"));
    FSource->setAccessibleName(QStringLiteral("Источник"));
    lines->addWidget(FSource);
    auto* counts = new QHBoxLayout;
    auto* rate = new QHBoxLayout;
    for (QHBoxLayout* line : {counts, rate}) {
        line->setSpacing(kFieldSpacing);
        lines->addLayout(line);
    }
    FReceived = AddField(counts, "lblReceived", "Пакетов");
    FShown = AddField(counts, "lblShown", "Показано");
    FFiltered = AddField(counts, "lblFiltered", "Отброшено фильтром");
    FKernelDropped = AddField(counts, "lblKernelDropped", "Потеряно ядром");
    counts->addStretch(1);
    // The graph first: the texts beside it change width with their numbers, and would push
    // it about.
    FGraph = new TRateGraph(this);
    FGraph->setObjectName(QStringLiteral("rateGraph"));
    rate->addWidget(FGraph, 0, Qt::AlignVCenter);
    FRate = AddField(rate, "lblRate", "Пакетов в секунду");
    FPeak = AddField(rate, "lblPeak", "Наибольшая скорость за минуту");
    FTimeLabel = AddField(rate, "lblTime", "Время");
    rate->addStretch(1);
    SetCounts({});
    SetRate({});
    SetCaptureTime(std::nullopt);
    FSource->hide();
}

TElidingLabel* TStatusRow::AddField(QHBoxLayout* layout, const char* name,
                                    const char* accessibleName) {
    auto* label = new TElidingLabel(this);
    label->setObjectName(QLatin1String(name));
    label->setAccessibleName(QString::fromUtf8(accessibleName));
    layout->addWidget(label);
    return label;
}

void TStatusRow::SetCounts(const TStatusCounts& counts) {
    if (FCountsShown && counts == FCounts) {
        return;
    }
    const auto show = [](TElidingLabel* label, const char* format, std::uint64_t value) {
        const QString text = QString::fromUtf8(format).arg(value);
        if (label->text() != text) {
            label->setText(text);
            label->setAccessibleDescription(text);
        }
    };
    show(FReceived, kReceivedText, counts.received);
    show(FShown, kShownText, counts.shown);
    show(FFiltered, kFilteredText, counts.filtered);
    show(FKernelDropped, kKernelDroppedText, counts.kernelDropped);
    show(FRate, kRateText, counts.perSecond);
    const bool dropsChanged =
        !FCountsShown || (counts.kernelDropped == 0) != (FCounts.kernelDropped == 0);
    FCounts = counts;
    FCountsShown = true;
    if (dropsChanged) {
        UpdateDropColour();
    }
}

void TStatusRow::SetRate(std::span<const std::uint64_t> perSecond) {
    FGraph->SetCounts(perSecond);
    const QString peak = QString::fromUtf8(kPeakText).arg(FGraph->Peak());
    if (FPeak->text() != peak) {
        FPeak->setText(peak);
        FPeak->setAccessibleDescription(peak);
    }
}

void TStatusRow::SetCaptureTime(std::optional<std::int64_t> timestampNs) {
    if (FTimeShown && timestampNs == FTime) {
        return;
    }
    FTime = timestampNs;
    FTimeShown = true;
    const QString text = timestampNs ? CaptureTimeText(*timestampNs) : QString();
    FTimeLabel->setText(text);
    FTimeLabel->setAccessibleDescription(text);
}

void TStatusRow::SetSource(const QString& name, bool awaitingData) {
    const QString text = awaitingData ? QString::fromUtf8(kAwaitingDataText).arg(name) : name;
    if (FSource->text() == text) {
        return;
    }
    FSource->setText(text);
    FSource->setAccessibleDescription(text);
    // Nothing named takes no room.
    FSource->setVisible(!text.isEmpty());
}

void TStatusRow::UpdateDropColour() {
    // Only the count of losses turns red, and only while there are any.
    if (FCounts.kernelDropped == 0) {
        FKernelDropped->setPalette(QPalette());  // the row's own again
        return;
    }
    // Only this role is set: the rest still follows the row's.
    QPalette colours;
    colours.setColor(QPalette::WindowText, ErrorColour(palette()));
    FKernelDropped->setPalette(colours);
}

void TStatusRow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange && FCounts.kernelDropped != 0) {
        UpdateDropColour();
    }
    QWidget::changeEvent(event);
}

}  // namespace kelvaro
