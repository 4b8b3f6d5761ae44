/*
 * Shows page thumbnails in a frameless dialog as a grid sized to the screen, and returns the page
 * picked by click or keyboard in SelectedThumb with an Accepted result. ThumbGridFor works out the
 * columns, the rows and the size of the scroll area. DisplayThumbs runs on each showing: it
 * deletes and rebuilds the TThumbImage labels, fills each through SetImage and restores the
 * highlight. Pages without a thumbnail yet get a grey numbered box, which RefreshThumbs later
 * replaces. Highlight and SetStyle move a single bordered label. ThumbClick, Enter or Esc end the
 * dialog.
 */
#include "viewer/ThumbForm.h"

#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/Text.h"
#include "trace/Trace.h"
#include "viewer/Help.h"

namespace vellicor {

// The column count always leaves room for the scroll bar S and the bevels. For example, ScreenW
// 1024, S 16, B 2, TW 99 and N 20 give (1024-16-1-8)/100 = 9 columns and (20+8)/9 = 3 rows. With
// ScreenH 768 and TH 99 all 3 rows fit, so there is no scroll bar, BoxWidth is 905 and BoxHeight
// is 305. With N 0 the grid has one column and no rows, yet the box is still one row high.
TThumbGrid ThumbGridFor(int ScreenW, int ScreenH, int TW, int TH, int N, int B, int S) {
    TThumbGrid g;
    g.Columns = std::max(1, std::min((ScreenW - S - 1 - 4 * B) / (TW + 1), N));
    g.Rows = (N + g.Columns - 1) / g.Columns;
    g.VisibleRows = std::min(g.Rows, (ScreenH - 1 - 4 * B) / (TH + 1));
    g.ScrollBarNeeded = ScreenH < (TH + 1) * g.Rows + 4 * B + 1;
    g.BoxWidth = (TW + 1) * g.Columns + 5 + (g.ScrollBarNeeded ? S : 0);
    g.BoxHeight = (TH + 1) * std::max(g.VisibleRows, 1) + 5;
    return g;
}

TThumbImage::TThumbImage(TThumbForm* Form, int Tag_, QWidget* Parent) : QLabel(Parent), Tag(Tag_), Form_(Form) {
    // The pixmap is stretched to the label's size, and the auto-filled background lets the style
    // sheet colour show.
    setScaledContents(true);
    setAutoFillBackground(true);
}

void TThumbImage::mousePressEvent(QMouseEvent* Event) {
    // Only a left press picks a thumbnail, and it reports the label's index through its Tag.
    if (Event->button() == Qt::LeftButton) Form_->ThumbClick(Tag);
}

TThumbForm::TThumbForm(QWidget* Parent) : QDialog(Parent, Qt::FramelessWindowHint | Qt::Dialog) {
    setObjectName("ThumbForm");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    ThumbPanel = new QFrame(this);
    ThumbPanel->setObjectName("ThumbPanel");
    ThumbPanel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    // The same kBevelWidth is passed to ThumbGridFor as B, so the grid's size allows for this
    // bevel and the layout margins.
    ThumbPanel->setLineWidth(kBevelWidth);
    layout->addWidget(ThumbPanel);
    auto* inner = new QVBoxLayout(ThumbPanel);
    inner->setContentsMargins(kBevelWidth, kBevelWidth, kBevelWidth, kBevelWidth);
    ThumbScroll = new QScrollArea(ThumbPanel);
    ThumbScroll->setObjectName("ThumbScroll");
    ThumbScroll->viewport()->setStyleSheet("background: black;");  // not the scroll bar: it must stay visible
    ThumbScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ThumbScroll->verticalScrollBar()->setObjectName("ScrollBar");
    ThumbScroll->verticalScrollBar()->setFixedWidth(kScrollBarWidth);  // the width the grid allows for
    ThumbScroll->setFrameStyle(QFrame::NoFrame);
    ThumbScroll->setFocusPolicy(Qt::NoFocus);  // arrow keys move the selection, not the view
    // The dialog itself takes focus, so the arrow, Home, End, Enter and Esc keys reach
    // keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    inner->addWidget(ThumbScroll);
}

void TThumbForm::showEvent(QShowEvent* Event) {
    DisplayThumbs();  // each showing rebuilds the grid from the current list
    QDialog::showEvent(Event);
    setFocus();
}

void TThumbForm::DisplayThumbs() {
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    // Without any screen a 1024x768 area is assumed, so the grid still gets a size.
    const QRect r = s ? s->geometry() : QRect(0, 0, 1024, 768);
    DisplayThumbs(r.width(), r.height());
}

void TThumbForm::DisplayThumbs(int ScreenW, int ScreenH) {
    VTRACE("TThumbForm::DisplayThumbs");
    // The labels are deleted before their parent box, which leaves the box's deletion no children
    // to free a second time.
    for (auto* t : Thumbs) delete t;
    Thumbs.clear();
    delete ThumbBox;
    const int tw = ThumbImages ? ThumbImages->Width() : kThumbWidth;
    const int th = ThumbImages ? ThumbImages->Height() : kThumbHeight;
    // The larger of the page count and the thumbnail count, so a page whose thumbnail is not made
    // yet still gets a placeholder.
    const int n = std::max(Pages, ThumbImages ? ThumbImages->Count() : 0);
    ThumbCount = n;
    const TThumbGrid g = ThumbGridFor(ScreenW, ScreenH, tw, th, n, kBevelWidth, kScrollBarWidth);
    ThumbBox = new QWidget();
    ThumbBox->setStyleSheet("background: black;");
    // There is a one-pixel gap before each cell and after the last one: with tw 99 and 9 columns
    // the box is 901 pixels wide.
    ThumbBox->setFixedSize((tw + 1) * g.Columns + 1, (th + 1) * std::max(g.Rows, 1) + 1);
    for (int i = 0; i < n; ++i) {
        auto* img = new TThumbImage(this, i, ThumbBox);
        // Index 10 with 9 columns lands in column 1, row 1, at (101, 101).
        img->setGeometry((tw + 1) * (i % g.Columns) + 1, (th + 1) * (i / g.Columns) + 1, tw, th);
        // The page's name, escaped, and as text: a tool tip would take a name that looks like
        // markup for markup.
        if (i < ThumbHints.Count()) {
            QString tip = QString::fromStdString(EscapedForDisplay(ThumbHints[i]));
            if (Qt::mightBeRichText(tip)) tip = "<qt>" + tip.toHtmlEscaped() + "</qt>";
            img->setToolTip(tip);
        }
        Thumbs.push_back(img);
        // SetImage looks the label up in Thumbs, so the push_back must come first.
        SetImage(i);
    }
    ThumbScroll->setWidget(ThumbBox);
    ThumbScroll->setVerticalScrollBarPolicy(g.ScrollBarNeeded ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    ThumbScroll->setFixedSize(g.BoxWidth, g.BoxHeight);
    // A wheel notch (three steps) moves one row of thumbnails.
    ThumbScroll->verticalScrollBar()->setSingleStep(std::max((th + 1) / 3, 1));
    adjustSize();
    // The dialog is centred on the given screen size.
    move((ScreenW - width()) / 2, (ScreenH - height()) / 2);
    // The last pick is kept within the new count. With no thumbnails, Highlight returns without
    // doing anything.
    Highlight(std::clamp(SelectedThumb, 0, std::max(n - 1, 0)));
}

void TThumbForm::SetImage(int Index) {
    TThumbImage* img = Thumbs[static_cast<size_t>(Index)];
    if (ThumbImages && Index < ThumbImages->Count()) {
        const TBitmap b = ThumbImages->Image(Index);
        // The QImage only wraps the bitmap's bytes: copy() detaches it before b goes out of scope.
        QImage q(b.Bits(), b.Width(), b.Height(), static_cast<qsizetype>(b.Stride()), QImage::Format_BGR888);
        img->setPixmap(QPixmap::fromImage(q.copy()));
        img->setText(QString());
    } else {
        // Not made yet: a grey box with the page number.
        img->setPixmap(QPixmap());
        img->setAlignment(Qt::AlignCenter);
        img->setText(QString::number(Index + 1));
    }
    SetStyle(Index);
}

void TThumbForm::SetStyle(int Index) {
    TThumbImage* img = Thumbs[static_cast<size_t>(Index)];
    // An empty pixmap marks a placeholder, which gets the grey box and light text.
    QString style = img->pixmap().isNull() ? "background: #404040; color: #c0c0c0;" : "background: black;";
    // A bright frame shows on dark pages as well as light ones.
    if (Index == Highlighted) style += " border: 3px solid #ffc000;";
    img->setStyleSheet(style);
}

void TThumbForm::RefreshThumbs() {
    for (int i = 0; i < static_cast<int>(Thumbs.size()); ++i)
        if (ThumbImages && i < ThumbImages->Count() && Thumbs[static_cast<size_t>(i)]->pixmap().isNull()) SetImage(i);
}

void TThumbForm::Highlight(int Index) {
    if (Thumbs.empty()) return;
    const int old = Highlighted;
    // Any index is clamped, so the callers may step past either end.
    Highlighted = std::clamp(Index, 0, static_cast<int>(Thumbs.size()) - 1);
    if (old >= 0 && old < static_cast<int>(Thumbs.size())) SetStyle(old);
    SetStyle(Highlighted);
    ThumbScroll->ensureWidgetVisible(Thumbs[static_cast<size_t>(Highlighted)], 0, 0);
}

void TThumbForm::ThumbClick(int Tag) {
    VTRACE("TThumbForm::ThumbClick");
    SelectedThumb = Tag;
    // SelectedThumb is set before done(), so the caller reads the pick after the dialog returns
    // Accepted.
    hide();
    done(QDialog::Accepted);
}

void TThumbForm::keyPressEvent(QKeyEvent* Event) {
    // The columns are found again from the box width: 901 / (99 + 1) gives 9, so Up and Down move
    // by one row.
    const int columns = Thumbs.empty() ? 1 : std::max(1, ThumbBox->width() / (Thumbs[0]->width() + 1));
    switch (Event->key()) {
        case Qt::Key_Escape:
            hide();
            done(QDialog::Rejected);
            return;
        case Qt::Key_F1: ShowHelpContext(kHelpContext); return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (!Thumbs.empty()) ThumbClick(Highlighted);
            return;
        case Qt::Key_Left: Highlight(Highlighted - 1); return;
        case Qt::Key_Right: Highlight(Highlighted + 1); return;
        case Qt::Key_Up: Highlight(Highlighted - columns); return;
        case Qt::Key_Down: Highlight(Highlighted + columns); return;
        case Qt::Key_Home: Highlight(0); return;
        // ThumbCount - 1 is -1 when the list is empty, and Highlight returns early in that case.
        case Qt::Key_End: Highlight(ThumbCount - 1); return;
        default: break;
    }
    // Keys not handled above are accepted as well, so none of them reach QDialog's own key
    // handling.
    Event->accept();
}

}  // namespace vellicor
