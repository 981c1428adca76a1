// Finding text in the view (the find bar) and going to a packet's report (Ctrl+G).
#include <QApplication>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QShortcut>

#include "main_window.h"
#include "ui_main_window.h"

namespace kelvaro {
namespace {

constexpr char kNotFoundText[] = "не найдено";

constexpr char kSearchingText[] = "поиск…";

constexpr char kGoToTitle[] = "Перейти к пакету";

constexpr char kGoToLabel[] = "Номер пакета:";

// A packet number: up to 20 digits, the most a 64-bit number has.
constexpr char kPacketNumberPattern[] = "[0-9]{1,20}";

// Go to a packet's question: its field takes digits only, as many as a packet number (64 bits)
// has, so a letter typed goes nowhere; without a digit there is nothing to confirm. A spin box
// would stop at 2^31.
class TPacketNumberDialog : public QInputDialog {
public:
    explicit TPacketNumberDialog(QWidget* parent) : QInputDialog(parent) {
        setWindowTitle(QString::fromUtf8(kGoToTitle));
        setLabelText(QString::fromUtf8(kGoToLabel));
        setInputMode(QInputDialog::TextInput);
        FField = findChild<QLineEdit*>();
        if (FField != nullptr) {
            FField->setValidator(new QRegularExpressionValidator(
                QRegularExpression(QString::fromLatin1(kPacketNumberPattern)), FField));
            FField->setInputMethodHints(Qt::ImhDigitsOnly);
            connect(FField, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
        }
    }

protected:
    void showEvent(QShowEvent* event) override {
        // Showing sets the button up anew.
        QInputDialog::showEvent(event);
        UpdateOk();
    }

private:
    void UpdateOk() {
        auto* buttons = findChild<QDialogButtonBox*>();
        if (QPushButton* ok = buttons ? buttons->button(QDialogButtonBox::Ok) : nullptr) {
            ok->setEnabled(FField == nullptr || FField->hasAcceptableInput());
        }
    }

    QLineEdit* FField = nullptr;
};

}  // namespace

void TfrmMain::SetUpFindBar() {
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, &TfrmMain::OpenFindBar);
    auto* closeFind = new QShortcut(QKeySequence(Qt::Key_Escape), ui->findBar);
    closeFind->setContext(Qt::WidgetWithChildrenShortcut);
    connect(closeFind, &QShortcut::activated, ui->btnFindClose, &QToolButton::click);
    connect(ui->btnFindClose, &QToolButton::clicked, this, [this] {
        ui->memReport->CancelFind();
        ui->lblFindStatus->clear();
        ui->findBar->hide();
        ui->memReport->setFocus();
    });
    connect(ui->btnFindNext, &QToolButton::clicked, this, [this] { FindInView(false); });
    connect(ui->btnFindPrevious, &QToolButton::clicked, this, [this] { FindInView(true); });
    connect(ui->edtFind, &QLineEdit::returnPressed, this,
            [this] { FindInView(QApplication::keyboardModifiers().testFlag(Qt::ShiftModifier)); });
    connect(ui->edtFind, &QLineEdit::textEdited, ui->lblFindStatus, &QLabel::clear);
    connect(ui->memReport, &TReportView::FindFinished, this, [this](bool found) {
        ui->lblFindStatus->setText(found ? QString() : QString::fromUtf8(kNotFoundText));
    });
}

void TfrmMain::OpenFindBar() {
    ui->findBar->show();
    ui->edtFind->setFocus(Qt::ShortcutFocusReason);
    ui->edtFind->selectAll();
}

bool TfrmMain::FindInView(bool backward) {
    const QString text = ui->edtFind->text();
    ui->lblFindStatus->clear();
    if (text.isEmpty()) {
        return false;
    }
    switch (ui->memReport->Find(text, backward)) {
        case TReportView::TFindResult::kFound:
            return true;
        case TReportView::TFindResult::kSearching:
            // Many reports: the search goes on between events and reports when it ends.
            ui->lblFindStatus->setText(QString::fromUtf8(kSearchingText));
            return false;
        case TReportView::TFindResult::kNotFound:
            break;
    }
    ui->lblFindStatus->setText(QString::fromUtf8(kNotFoundText));
    return false;
}

void TfrmMain::AskGoToPacket() {
    TPacketNumberDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    bool ok = false;
    const std::uint64_t number = dialog.textValue().toULongLong(&ok);
    if (!ok) {
        ShowNotice(QString::fromUtf8(kNotFoundText));
        return;
    }
    GoToPacket(number);
}

bool TfrmMain::GoToPacket(std::uint64_t number) {
    if (!ui->memReport->ShowPacket(number)) {
        ShowNotice(QString::fromUtf8(kNotFoundText));
        return false;
    }
    HideNotice();
    ui->memReport->setFocus();
    return true;
}

}  // namespace kelvaro
