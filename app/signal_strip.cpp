/*
 * A six-cell strip widget that stores a text and a colour code per cell and paints each cell in
 * the code's StripColour with its text centred. Callers write a cell by column, or pass a negative
 * column to write at a rolling cursor. Clear empties every cell and puts the cursor back to cell
 * 1.
 */
#include "app/signal_strip.h"

#include "app/presentation.h"

#include <QPainter>

namespace nuvar {

TSignalStrip::TSignalStrip(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ledSimple"));
    setMinimumHeight(34);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TSignalStrip::SetCell(int column, const QString& text, int colour) {
    // A column past the end lands in the last cell. The cursor moves on by one on every call,
    // whichever column was written, and wraps from 5 to 0.
    if (column < 0) column = fNext;
    if (column >= kCells) column = kCells - 1;
    fText[static_cast<size_t>(column)] = text;
    fColour[static_cast<size_t>(column)] = colour;
    fNext = (fNext + 1) % kCells;
    update();
}

void TSignalStrip::Clear() {
    fText.fill(QString());
    fColour.fill(0);
    fNext = 1;
    update();
}

QString TSignalStrip::CellText(int column) const {
    return column >= 0 && column < kCells ? fText[static_cast<size_t>(column)] : QString();
}

int TSignalStrip::CellColour(int column) const {
    return column >= 0 && column < kCells ? fColour[static_cast<size_t>(column)] : 0;
}

QSize TSignalStrip::sizeHint() const {
    return {6 * 110, 34};
}

void TSignalStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QFont f = font();
    f.setPointSize(10);
    f.setBold(true);
    p.setFont(f);
    // Each cell gets the integer width, and the last cell takes the remainder. For example, a
    // width of 665 gives five cells of 110 and a last cell of 115.
    const int w = width() / kCells;
    for (int i = 0; i < kCells; ++i) {
        const QRect cell(i * w, 0, i == kCells - 1 ? width() - i * w : w, height());
        p.fillRect(cell, palette().window());
        p.setPen(QColor(0x90, 0x90, 0x90));
        p.drawRect(cell.adjusted(0, 0, -1, -1));
        const size_t k = static_cast<size_t>(i);
        p.fillRect(cell.adjusted(1, 1, -1, -1), StripColour(fColour[k]));
        p.setPen(Qt::black);
        p.drawText(cell, Qt::AlignCenter, fText[k]);
    }
}

} // namespace nuvar
