// TfMain: the NBIOT tab, the status and schedule of an NB-IoT logger, its EEPROM items (also
// written as the head file), the diagnostic table of its last download, and the commands
// "Send ID to LiveObject" and "Diagnostic".
#include "app/main_window.h"

#include "core/datetime.h"
#include "core/format.h"
#include "core/text.h"
#include "engine/nbiot.h"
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

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

TDateTime DayOf(const QDate& d) {
    TDateTime dt = 0;
    if (!d.isValid() || !TryEncodeDate(d.year(), d.month(), d.day(), dt)) return 0;
    return dt;
}

} // namespace

QWidget* TfMain::BuildNbiotTab() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tabNBIOT"));
    auto* v = new QVBoxLayout(page);
    auto* form = new QFormLayout;
    auto value = [page](const char* name) {
        auto* l = new QLabel(page);
        l->setObjectName(QString::fromLatin1(name));
        QFont f = l->font();
        f.setPointSize(11);
        f.setBold(true);
        l->setFont(f);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return l;
    };
    labSt97 = value("labSt97");
    labFull97 = value("labFull97");
    auto date = [page](const char* name) {
        auto* d = new QDateEdit(page);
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
    dtStop97->setDate(QDate::currentDate().addYears(1));
    labSchedule = new QLabel(page);
    labSchedule->setObjectName(QStringLiteral("labSchedule"));
    labSchedule->setStyleSheet(QStringLiteral("color: #c00000;"));
    auto caption = [&](const char* text) {
        auto* c = new QLabel(page);
        fTexts.Text(c, text);
        return c;
    };
    form->addRow(caption("Status"), labSt97);
    form->addRow(caption("Telegram"), labFull97);
    auto* schedule = new QHBoxLayout;
    schedule->addWidget(dtStart97);
    schedule->addWidget(new QLabel(QStringLiteral("-"), page));
    schedule->addWidget(dtStop97);
    schedule->addWidget(labSchedule, 1);
    form->addRow(caption("Start - Stop"), schedule);
    v->addLayout(form);

    // The EEPROM items and the diagnostic table, one page each.
    auto* pages = new QTabWidget(page);
    pages->setObjectName(QStringLiteral("pcNbiot"));
    lvEeprom = new QTreeWidget(pages);
    lvEeprom->setObjectName(QStringLiteral("lvEeprom"));
    lvEeprom->setColumnCount(2);
    lvEeprom->setRootIsDecorated(false);
    lvEeprom->setAlternatingRowColors(true);
    lvEeprom->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    fTexts.Add([this] { lvEeprom->setHeaderLabels({Tr("Item"), Tr("Value")}); });
    pages->addTab(lvEeprom, QString());
    fTexts.Tab(pages, lvEeprom, "EEPROM");
    gridDiag = new QTableWidget(0, static_cast<int>(kDiagnosticColumns), pages);
    gridDiag->setObjectName(QStringLiteral("gridDiag"));
    gridDiag->setEditTriggers(QAbstractItemView::NoEditTriggers);
    gridDiag->setSelectionBehavior(QAbstractItemView::SelectRows);
    gridDiag->verticalHeader()->hide();
    gridDiag->horizontalHeader()->setStretchLastSection(true);
    fTexts.Add([this] {
        QStringList titles;
        for (const auto& t : DiagnosticHeader())
            titles << Tr(t.c_str());
        gridDiag->setHorizontalHeaderLabels(titles);
    });
    pages->addTab(gridDiag, QString());
    fTexts.Tab(pages, gridDiag, "DiagTraces");
    v->addWidget(pages, 1);

    auto* row = new QHBoxLayout;
    edNBCommand = new QLineEdit(page);
    edNBCommand->setObjectName(QStringLiteral("edNBCommand"));
    edNBCommand->setReadOnly(true);
    btnSendId = new QPushButton(page);
    btnSendId->setObjectName(QStringLiteral("btnSendId"));
    fTexts.Text(btnSendId, "Send ID to LiveObject");
    btnDiagnostic = new QPushButton(page);
    btnDiagnostic->setObjectName(QStringLiteral("btnDiagnostic"));
    fTexts.Text(btnDiagnostic, "Diagnostic");
    btnDiagnostic->hide();
    row->addWidget(edNBCommand, 1);
    row->addWidget(btnSendId);
    row->addWidget(btnDiagnostic);
    v->addLayout(row);
    connect(btnSendId, &QPushButton::clicked, this, [this] { SendIdClicked(); });
    connect(btnDiagnostic, &QPushButton::clicked, this, [this] { DiagnosticClicked(); });
    connect(dtStart97, &QDateEdit::dateChanged, this, [this] { ScheduleChanged(); });
    connect(dtStop97, &QDateEdit::dateChanged, this, [this] { ScheduleChanged(); });
    return page;
}

void TfMain::FillEeprom(const TMereni& info) {
    lvEeprom->clear();
    for (const auto& [caption, value] : EepromItems(info.eeprom97)) {
        auto* row = new QTreeWidgetItem(lvEeprom);
        row->setText(0, Q(caption));
        row->setText(1, Q(value));
    }
    fDm.ClearKKHeadTable();
    for (const auto& [name, value] : EepromHeadItems(info.eeprom97))
        fDm.pridejKKHead(name, value);
    // The head file is the logger's: its serial names it.
    int32_t serial = 0;
    if (TryParseInt(Trim(info.serial), serial) && serial > 0) fDm.SetSerial(serial);
    try {
        fDm.SaveKKHeadTable();
    } catch (const std::exception& ex) {
        AddMemo(Q(ex.what()));
    }
}

void TfMain::RefreshDiagGrid() {
    const auto rows = fDm.WithKKTable([](TKKTable& t) { return DiagnosticRows(t); });
    gridDiag->setRowCount(static_cast<int>(rows.size()));
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < kDiagnosticColumns; ++c)
            gridDiag->setItem(static_cast<int>(r), static_cast<int>(c),
                              new QTableWidgetItem(Q(rows[r][c])));
    gridDiag->resizeColumnsToContents();
}

void TfMain::ScheduleChanged() {
    const TDateTime start = DayOf(dtStart97->date()), stop = DayOf(dtStop97->date());
    const std::string why = ScheduleError(start, stop);
    labSchedule->setText(why.empty() ? QString() : Tr(why.c_str()));
    // Only a schedule a logger can take reaches the engine; the last good one stays.
    if (!why.empty()) return;
    EngineUpdate([start, stop](TThrSettings& s) {
        s.DateFrom = static_cast<int32_t>(start);
        s.DateInto = static_cast<int32_t>(stop);
    });
}

void TfMain::SendIdClicked() {
    if (!fTh) return;
    btnSendId->setEnabled(false);
    if (fTh->DevState() != tReadData) fTh->CommandAndWait("J");
    QTimer::singleShot(1000, this, [this] {
        if (fTh && !fClosed) fTh->SetStop(false);
        btnSendId->setEnabled(true);
    });
}

void TfMain::DiagnosticClicked() {
    if (!fTh) return;
    btnDiagnostic->setEnabled(false);
    // The reply comes back as an event that shows it in the command field.
    if (fTh->DevState() != tReadData) fTh->CommandAndWait("O");
    QTimer::singleShot(1000, this, [this] {
        if (fTh && !fClosed) fTh->SetStop(false);
        btnDiagnostic->setEnabled(true);
    });
}

} // namespace nuvar
