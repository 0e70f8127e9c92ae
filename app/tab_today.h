// The "Today" tab: every logger downloaded today from the download history, problems first
// (not complete, a gap since its last download, a large clock drift, a low battery).
#pragma once

#include <QWidget>

#include <string>

class QLabel;
class QTableWidget;

namespace nuvar {

class TTabToday : public QWidget {
    Q_OBJECT
public:
    explicit TTabToday(QWidget* parent = nullptr);
    // Reads the history file again and shows today's downloads.
    void Refresh(const std::string& historyFile);

    QLabel* labSummary = nullptr;
    QTableWidget* gridToday = nullptr;
};

} // namespace nuvar
