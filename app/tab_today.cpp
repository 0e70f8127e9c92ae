/*
 * Shows today's downloads from a history file. Refresh reads the file, lets DayReport pick and
 * judge the entries of the current local day, and rebuilds the table from scratch with one row per
 * reported entry. Rows with problems are painted dark red and counted for the summary line, which
 * also reports how many history lines were skipped. The tab keeps no data besides its widgets, so
 * each Refresh needs the file path again.
 */
#include "app/tab_today.h"

#include "app/app_text.h"
#include "app/qstr.h"
#include "core/datetime.h"
#include "engine/history.h"

#include <QBrush>
#include <QColor>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

namespace nuvar {

TTabToday::TTabToday(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tabToday"));
    auto* v = new QVBoxLayout(this);
    labSummary = new QLabel(this);
    labSummary->setObjectName(QStringLiteral("labToday"));
    labSummary->setWordWrap(true);
    v->addWidget(labSummary);
    gridToday = new QTableWidget(this);
    gridToday->setObjectName(QStringLiteral("gridToday"));
    gridToday->setEditTriggers(QAbstractItemView::NoEditTriggers);
    gridToday->setSelectionBehavior(QAbstractItemView::SelectRows);
    gridToday->verticalHeader()->setVisible(false);
    gridToday->horizontalHeader()->setStretchLastSection(true);
    v->addWidget(gridToday, 1);
}

void TTabToday::Refresh(const std::string& historyFile) {
    const THistoryRead read = ReadHistory(historyFile);
    const std::vector<TDayRow> rows =
        DayReport(read.entries, std::floor(NowLocal()), HistoryLocalTime);
    const QStringList heads = {Tr("Time"),        Tr("Serial"),   Tr("Records"),
                               Tr("Complete"),    Tr("Problems"), Tr("Since the last download"),
                               Tr("Clock drift"), Tr("Battery"),  Tr("Changes"),
                               Tr("Data file")};
    // clear() also removes the header labels, so the column count and labels are set again on
    // every refresh.
    gridToday->clear();
    gridToday->setColumnCount(static_cast<int>(heads.size()));
    gridToday->setHorizontalHeaderLabels(heads);
    gridToday->setRowCount(static_cast<int>(rows.size()));
    int withProblems = 0;
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const TDayRow& r = rows[static_cast<size_t>(i)];
        const THistoryEntry& e = r.entry;
        std::string problems, changes;
        // Problems are joined with ", " and changes with "; ", so a and b give "a, b".
        for (const auto& p : r.problems)
            problems += (problems.empty() ? "" : ", ") + p;
        for (const auto& c : e.changes)
            changes += (changes.empty() ? "" : "; ") + c;
        // Drift is rounded to one decimal before printing, and adding 0.0 turns a rounded -0.0
        // into +0.0, so -0.04 prints "+0.0 s/day". A negative battery value shows as "-".
        const QStringList cells = {
            Q(FormatDateTime("hh:nn", HistoryLocalTime(e.when))),
            Q(e.serial),
            QString::number(e.records),
            e.complete ? Tr("yes") : Tr("no"),
            Q(problems),
            Q(ContinuityText(r.comparison)),
            r.comparison.driftPerDay
                ? QString::asprintf("%+.1f s/day",
                                    std::round(*r.comparison.driftPerDay * 10) / 10 + 0.0)
                : QStringLiteral("-"),
            e.battery >= 0 ? QStringLiteral("%1 %").arg(e.battery) : QStringLiteral("-"),
            Q(changes),
            Q(e.dataFile)};
        if (!r.problems.empty()) ++withProblems;
        for (int c = 0; c < cells.size(); ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            // Every cell of a row with problems gets the same dark red text.
            if (!r.problems.empty()) item->setForeground(QBrush(QColor(0xc0, 0, 0)));
            gridToday->setItem(i, c, item);
        }
    }
    gridToday->resizeColumnsToContents();
    // The counts use rows.size(), so the summary matches the number of table rows.
    QString summary =
        rows.empty()
            ? Tr("No logger was downloaded today")
            : Tr("Downloads today: %1, with problems: %2").arg(rows.size()).arg(withProblems);
    if (!read.skipped.empty())
        summary += QStringLiteral("\n") + Tr("Lines of the history skipped:") +
                   QStringLiteral(" %1 (%2)").arg(read.skipped.size()).arg(Q(historyFile));
    labSummary->setText(summary);
}

} // namespace nuvar
