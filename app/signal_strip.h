// The signal strip: six cells (device clock, logger firmware, time setting, measuring mode, mode
// setting, end of reading), each a text on a colour.
#pragma once

#include <QString>
#include <QWidget>

#include <array>

namespace nuvar {

class TSignalStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCells = 6;

    explicit TSignalStrip(QWidget* parent = nullptr);

    // A column below 0 writes the next cell.
    void SetCell(int column, const QString& text, int colour);
    void Clear();
    QString CellText(int column) const;
    int CellColour(int column) const;
    int NextCell() const { return fNext; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::array<QString, kCells> fText;
    std::array<int, kCells> fColour{};
    int fNext = 1;
};

} // namespace nuvar
