/*
 * Builds and runs the NB-IoT tab. A form at the top shows status, telegram and the start and stop
 * dates, a page control holds a two-column EEPROM tree and a read-only diagnostic table, and a
 * command row sits at the bottom. ShowStatus and FillEeprom copy a TMereni into the widgets, and
 * FillEeprom also rebuilds and saves the data module's head table. RefreshDiagGrid reads its rows
 * through the data module's WithKKTable. A date change is checked and emitted only when valid, and
 * the command buttons act only after SetEngine has supplied an engine.
 */
#include "app/tab_nbiot.h"

#include "app/app_text.h"
#include "app/qstr.h"
#include "app/tab_common.h"
#include "core/datetime.h"
#include "core/format.h"
#include "core/text.h"
#include "engine/nbiot.h"
#include "engine/thr.h"
#include "store/data_module.h"
#include "store/tool_tabs.h"

#include <QDateEdit>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace nuvar {

namespace {

// An invalid date, or one TryEncodeDate rejects, gives 0 rather than a partial value, so
// ScheduleError receives 0 for that side.
TDateTime DayOf(const QDate& d) {
    TDateTime dt = 0;
    if (!d.isValid() || !TryEncodeDate(d.year(), d.month(), d.day(), dt)) return 0;
    return dt;
}

// A value below 1, including the 0 that DayOf returns on failure, yields a null QDate. Otherwise
// only the date parts of DecodeDateTime are used and the time of day is dropped.
QDate DateOf(TDateTime dt) {
    if (dt < 1) return {};
    const TDateParts p = DecodeDateTime(dt);
    return QDate(p.year, p.month, p.day);
}

} // namespace

// Every widget gets a fixed object name. Captions, tab titles and header labels are not set here
// directly: each is handed to the text registry, through Text, Tab or a setter passed to Add.
TTabNbiot::TTabNbiot(Tdmd& dm, TTextRegistry& texts, QWidget* parent) : QWidget(parent), fDm(dm) {
    setObjectName(QStringLiteral("tabNBIOT"));
    auto* v = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    labSt97 = ValueLabel(this, "labSt97", 11);
    labFull97 = ValueLabel(this, "labFull97", 11);
    // Each date editor is bounded to 2001-01-01 … 2099-12-31 and starts at today, so no date
    // outside that range can be picked.
    auto date = [this](const char* name) {
        auto* d = new QDateEdit(this);
        d->setObjectName(QString::fromLatin1(name));
        d->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
        d->setCalendarPopup(true);
        d->setMinimumDate(QDate(2001, 1, 1));
        d->setMaximumDate(QDate(2099, 12, 31));
        d->setDate(QDate::currentDate());
        return d;
    };
    dtStart97 = date("dtStart97");
    dtStop97 = date("dtStop97");
    // Stop starts one year after today, so the first schedule shown spans a year.
    dtStop97->setDate(QDate::currentDate().addYears(1));
    labSchedule = new QLabel(this);
    labSchedule->setObjectName(QStringLiteral("labSchedule"));
    labSchedule->setStyleSheet(QStringLiteral("color: #c00000;"));
    auto caption = [&](const char* text) {
        auto* c = new QLabel(this);
        texts.Text(c, text);
        return c;
    };
    form->addRow(caption("Status"), labSt97);
    form->addRow(caption("Telegram"), labFull97);
    auto* schedule = new QHBoxLayout;
    schedule->addWidget(dtStart97);
    schedule->addWidget(new QLabel(QStringLiteral("-"), this));
    schedule->addWidget(dtStop97);
    schedule->addWidget(labSchedule, 1);
    form->addRow(caption("Start - Stop"), schedule);
    v->addLayout(form);

    // The EEPROM items and the diagnostic table, one page each.
    auto* pages = new QTabWidget(this);
    pages->setObjectName(QStringLiteral("pcNbiot"));
    lvEeprom = new QTreeWidget(pages);
    lvEeprom->setObjectName(QStringLiteral("lvEeprom"));
    lvEeprom->setColumnCount(2);
    lvEeprom->setRootIsDecorated(false);
    lvEeprom->setAlternatingRowColors(true);
    lvEeprom->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    // The header labels come from this registered setter, translated with Tr, not from a call made
    // here.
    texts.Add([this] { lvEeprom->setHeaderLabels({Tr("Item"), Tr("Value")}); });
    // The page is added with an empty title, and texts.Tab supplies its caption.
    pages->addTab(lvEeprom, QString());
    texts.Tab(pages, lvEeprom, "EEPROM");
    // The column count is kDiagnosticColumns, the same count RefreshDiagGrid uses for each row, so
    // the header and the filled cells have the same width.
    gridDiag = new QTableWidget(0, static_cast<int>(kDiagnosticColumns), pages);
    gridDiag->setObjectName(QStringLiteral("gridDiag"));
    gridDiag->setEditTriggers(QAbstractItemView::NoEditTriggers);
    gridDiag->setSelectionBehavior(QAbstractItemView::SelectRows);
    gridDiag->verticalHeader()->hide();
    gridDiag->horizontalHeader()->setStretchLastSection(true);
    texts.Add([this] {
        QStringList titles;
        for (const auto& t : DiagnosticHeader())
            titles << Tr(t.c_str());
        gridDiag->setHorizontalHeaderLabels(titles);
    });
    pages->addTab(gridDiag, QString());
    texts.Tab(pages, gridDiag, "DiagTraces");
    v->addWidget(pages, 1);

    auto* row = new QHBoxLayout;
    edNBCommand = new QLineEdit(this);
    edNBCommand->setObjectName(QStringLiteral("edNBCommand"));
    edNBCommand->setReadOnly(true);
    btnSendId = new QPushButton(this);
    btnSendId->setObjectName(QStringLiteral("btnSendId"));
    texts.Text(btnSendId, "Send ID to LiveObject");
    btnDiagnostic = new QPushButton(this);
    btnDiagnostic->setObjectName(QStringLiteral("btnDiagnostic"));
    texts.Text(btnDiagnostic, "Diagnostic");
    // The Diagnostic button is built and wired but starts hidden.
    btnDiagnostic->hide();
    row->addWidget(edNBCommand, 1);
    row->addWidget(btnSendId);
    row->addWidget(btnDiagnostic);
    v->addLayout(row);
    connect(btnSendId, &QPushButton::clicked, this, [this] { SendIdClicked(); });
    connect(btnDiagnostic, &QPushButton::clicked, this, [this] { DiagnosticClicked(); });
    // These are connected only after both editors hold their first dates, so building the tab
    // emits no ScheduleChosen. Later setDate calls, as in ShowStatus, do run the check.
    connect(dtStart97, &QDateEdit::dateChanged, this, [this] { ScheduleChanged(); });
    connect(dtStop97, &QDateEdit::dateChanged, this, [this] { ScheduleChanged(); });
}

void TTabNbiot::ShowStatus(const TMereni& info) {
    labFull97->setText(Q(info.Full97));
    // A null date from DateOf is ignored by QDateEdit, so the editor keeps its previous date. A
    // date that does change fires dateChanged, which re-checks the schedule and may emit
    // ScheduleChosen with the logger's own dates.
    dtStart97->setDate(DateOf(info.Start97));
    dtStop97->setDate(DateOf(info.Stop97));
    labSt97->setText(Q(info.St97s));
}

// The tree is filled from EepromItems and the head table from EepromHeadItems. Both are built from
// the same eeprom97 but by separate functions.
void TTabNbiot::FillEeprom(const TMereni& info) {
    lvEeprom->clear();
    for (const auto& [caption, value] : EepromItems(info.eeprom97)) {
        auto* row = new QTreeWidgetItem(lvEeprom);
        row->setText(0, Q(caption));
        row->setText(1, Q(value));
    }
    // The table is cleared first so that items of a previously read logger are not saved with this
    // one.
    fDm.ClearKKHeadTable();
    for (const auto& [name, value] : EepromHeadItems(info.eeprom97))
        fDm.pridejKKHead(name, value);
    // The head file is the logger's: its serial names it.
    int32_t serial = 0;
    // A serial that does not parse, or is 0 or below, leaves the data module's serial as it was.
    if (TryParseInt(Trim(info.serial), serial) && serial > 0) fDm.SetSerial(serial);
    // A failed save is sent as a Memo line instead of escaping the slot, and the tree stays
    // filled.
    try {
        fDm.SaveKKHeadTable();
    } catch (const std::exception& ex) {
        emit Memo(Q(ex.what()));
    }
}

void TTabNbiot::RefreshDiagGrid() {
    // The rows are built inside WithKKTable's callback and returned by value, so the grid is
    // filled after the table access has ended.
    const auto rows = fDm.WithKKTable([](TKKTable& t) { return DiagnosticRows(t); });
    // setRowCount trims or extends the grid, and every cell then gets a new item, so a shorter
    // download leaves no stale rows. Each row must hold at least kDiagnosticColumns cells.
    gridDiag->setRowCount(static_cast<int>(rows.size()));
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < kDiagnosticColumns; ++c)
            gridDiag->setItem(static_cast<int>(r), static_cast<int>(c),
                              new QTableWidgetItem(Q(rows[r][c])));
    gridDiag->resizeColumnsToContents();
}

void TTabNbiot::ScheduleChanged() {
    const TDateTime start = DayOf(dtStart97->date()), stop = DayOf(dtStop97->date());
    const std::string why = ScheduleError(start, stop);
    // An empty reason clears the red label. Any other reason is translated and shown.
    labSchedule->setText(why.empty() ? QString() : Tr(why.c_str()));
    // Only a schedule a logger can take reaches the engine; the last good one stays.
    if (!why.empty()) return;
    emit ScheduleChosen(start, stop);
}

// Without an engine the click does nothing. The button stays disabled for one second. When the
// engine is in tReadData no J is sent, yet the stop flag is still cleared after the delay.
void TTabNbiot::SendIdClicked() {
    if (!fTh) return;
    btnSendId->setEnabled(false);
    if (fTh->DevState() != tReadData) fTh->CommandAndWait("J");
    // The timer belongs to this tab, so it does not fire after the tab is gone. fTh is checked
    // again because SetEngine(nullptr) may have run during that second.
    QTimer::singleShot(1000, this, [this] {
        if (fTh) fTh->SetStop(false);
        btnSendId->setEnabled(true);
    });
}

// Works like SendIdClicked, with the command O and the Diagnostic button.
void TTabNbiot::DiagnosticClicked() {
    if (!fTh) return;
    btnDiagnostic->setEnabled(false);
    // The reply comes back as an event that shows it in the command field.
    if (fTh->DevState() != tReadData) fTh->CommandAndWait("O");
    QTimer::singleShot(1000, this, [this] {
        if (fTh) fTh->SetStop(false);
        btnDiagnostic->setEnabled(true);
    });
}

} // namespace nuvar
