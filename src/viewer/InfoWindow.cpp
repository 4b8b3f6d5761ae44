/*
 * Shows text in a stay-on-top dialog that belongs to the Qt process-files form. ShowInfo sizes the
 * dialog from the stored configuration, clamped to the primary screen. It then applies the
 * configured font and colours, loads the text after InfoText has normalised it, centres the dialog
 * and raises it. The event filter and handlers turn a double click or any non-modifier key into a
 * call on the owning form's InitiateDisplayInfoFile. Hiding writes the current size back to the
 * configuration, so the next ShowInfo opens at that size.
 */
#include "viewer/InfoWindow.h"

#include <QEvent>
#include <algorithm>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "platform/Text.h"
#include "settings/Configuration.h"
#include "trace/Trace.h"

namespace vellicor {

QString InfoText(const std::string& Bytes) {
    QString text = QString::fromStdString(DecodeTextFile(Bytes));
    // CRLF pairs are replaced before lone CRs; in the other order each pair would become two line
    // breaks.
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    text.replace(QChar(0), ' ');  // a stray NUL would end the text on screen
    return text;
}

TQtProcessFilesForm::TQtProcessFilesForm(TConfigureForm& Config)
    : TProcessFilesForm(Config), Window_(new TInfoWindow(*this)) {}

TQtProcessFilesForm::~TQtProcessFilesForm() { delete Window_; }

void TQtProcessFilesForm::ShowInfo(const std::string& Caption, const std::string& Text) {
    VTRACE("TQtProcessFilesForm::ShowInfo");
    auto& c = Config();
    // Stored sizes may be nonsense: keep the window usable and on the screen.
    QSize most(4096, 4096);
    if (QScreen* s = QGuiApplication::primaryScreen()) most = s->availableGeometry().size();
    // The max keeps the upper bound no smaller than the lower one, as std::clamp requires. For
    // example, a stored width of 50 becomes 100, and 9000 on a 1920-wide screen becomes 1920.
    Window_->resize(std::clamp(c.InfoWidth, 100, std::max(most.width(), 100)),
                    std::clamp(c.InfoHeight, 80, std::max(most.height(), 80)));
    QFont font(QString::fromStdString(c.InfoFont.Name));
    if (c.InfoFont.Size > 0) font.setPointSize(c.InfoFont.Size);
    // Style bit 1 selects bold and bit 2 italic, so a Style of 3 gives both.
    font.setBold((c.InfoFont.Style & 1) != 0);
    font.setItalic((c.InfoFont.Style & 2) != 0);
    Window_->InfoBox->setFont(font);
    // A colour with the top bit set is not used as RGB here: the background falls back to white
    // and the text to black.
    const TColor bg = c.InfoBackgroundColour & 0x80000000u ? 0xFFFFFFu : c.InfoBackgroundColour;
    const TColor fg = c.InfoFont.Color & 0x80000000u ? 0u : c.InfoFont.Color;
    Window_->InfoBox->setStyleSheet(QString("QPlainTextEdit { background: rgb(%1,%2,%3); color: rgb(%4,%5,%6); }")
                                        .arg(GetRValue(bg)).arg(GetGValue(bg)).arg(GetBValue(bg))
                                        .arg(GetRValue(fg)).arg(GetGValue(fg)).arg(GetBValue(fg)));
    Window_->InfoBox->setPlainText(InfoText(Text));
    Window_->setWindowTitle(QString::fromStdString(EscapedForDisplay(Caption)));
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        const QRect r = s->availableGeometry();
        // This centres on the size just set by resize, so the whole window lies within the
        // available area.
        Window_->move(r.center() - QPoint(Window_->width() / 2, Window_->height() / 2));
    }
    Window_->show();
    Window_->raise();
    Window_->activateWindow();
}

void TQtProcessFilesForm::HideInfo() {
    if (Window_->isVisible()) Window_->hide();
}

TInfoWindow::TInfoWindow(TQtProcessFilesForm& Queue)
    : QDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      Queue_(Queue) {
    setObjectName("ProcessFilesForm");
    setToolTip("File Info - double click or press a key to dismiss");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(29, 29, 29, 41);  // the four framing panels
    InfoBox = new QPlainTextEdit(this);
    InfoBox->setObjectName("InfoBox");
    InfoBox->setReadOnly(true);
    InfoBox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    InfoBox->setToolTip(toolTip());
    // The filter goes on both the box and its viewport, because mouse events reach the viewport
    // while key presses reach the box.
    InfoBox->installEventFilter(this);
    InfoBox->viewport()->installEventFilter(this);
    layout->addWidget(InfoBox);
}

bool TInfoWindow::eventFilter(QObject* Watched, QEvent* Event) {
    if (Event->type() == QEvent::MouseButtonDblClick) {
        Queue_.InitiateDisplayInfoFile();
        return true;
    }
    if (Event->type() == QEvent::KeyPress) {
        // Keys are routed through keyPressEvent so the rule about modifiers lives in one place;
        // returning true keeps the read-only box from handling them.
        keyPressEvent(static_cast<QKeyEvent*>(Event));
        return true;
    }
    return QDialog::eventFilter(Watched, Event);
}

void TInfoWindow::keyPressEvent(QKeyEvent* Event) {
    // Any key, modifiers alone excepted.
    switch (Event->key()) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_Meta: return;
        default: Queue_.InitiateDisplayInfoFile();
    }
}

void TInfoWindow::mouseDoubleClickEvent(QMouseEvent*) { Queue_.InitiateDisplayInfoFile(); }

void TInfoWindow::hideEvent(QHideEvent* Event) {
    FormHide();
    QDialog::hideEvent(Event);
}

void TInfoWindow::FormHide() {
    auto& c = Queue_.Config();
    // The setters are called only when the size actually changed.
    if (width() != c.InfoWidth) c.SetInfoWidth(width());
    if (height() != c.InfoHeight) c.SetInfoHeight(height());
}

}  // namespace vellicor
