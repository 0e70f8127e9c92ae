// TfMain: the NBIOT tab, the status and schedule of an NB-IoT logger, its EEPROM items (also
// written as the head file), the diagnostic table of its last download, and the commands
// "Send ID to LiveObject" and "Diagnostic".
#include "app/main_window.h"

#include "core/datetime.h"
#include "core/format.h"
#include "core/text.h"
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
    const rEEPROM& e = info.eeprom97;
    // caption, value; the head file names the slot and the broadcast count its own way and
    // writes the two addresses without "$".
    struct TItem {
        const char* caption;
        const std::string& value;
        const char* headName;
        bool dollar;
    };
    const TItem items[] = {
        {"qlr_status", e.qlr_status, "qlr_status", false},
        {"qlr_bookm", e.qlr_bookm, "qlr_bookm", false},
        {"qlr_id", e.qlr_ID, "qlr_id", false},
        {"qlr_days", e.qlr_days, "qlr_days", false},
        {"qlr_days_LO", e.qlr_days_ok, "qlr_days_LO", false},
        {"qlr_led", e.qlr_led, "qlr_led", false},
        {"qlr_bat", e.qlr_bat, "qlr_bat", false},
        {"nb_slot", e.nb_slot, "nb_slo", false},
        {"nb_attempt", e.nb_attempt, "nb_attempt", false},
        {"nb_reason", e.nb_reason, "nb_reason", false},
        {"nb_bookm", e.nb_bookm, "nb_bookm", true},
        {"nb_closem", e.nb_closem, "nb_closem", true},
        {"nb_emergday", e.nb_emergay, "nb_emergday", false},
        {"nb_finalday", e.nb_finalday, "nb_finalday", false},
        {"nb_qccid", e.nb_qccid, "nb_qccid", false},
        {"nb_sign", e.nb_sign, "nb_sign", false},
        {"nb_battery", e.nb_battery, "nb_battery", false},
        {"nb_packet", e.nb_packet, "nb_packet", false},
        {"nb_operator", e.nb_operator, "nb_operator", false},
        {"nb_startups", e.nb_startups, "nb_startups", false},
        {"nb_broadcastw", e.nb_broadcastw, "nb_broadcastw", false},
        {"nb_broadcastw_LO", e.nb_broadcastw_ok, "nb_broadcastw_LO", false},
        {"nb_broadcast", e.nb_broadcast, "nb_broadcast", false},
        {"nb_broadcast_LO", e.nb_broadcast_ok, "nb_broadcast_ok", false},
        {"nb_tracking", e.nb_tracking, "nb_tracking", false},
        {"nb_eutran", e.nb_eutran, "nb_eutran", false},
        {"nb_qcsq", e.nb_qcsq, "nb_qcsq", false},
        {"nb_rsrp", e.nb_eu_rsrp, "nb_rsrp", false},
        {"nb_sinr", e.nb_eu_sinr, "nb_sinr", false},
        {"nb_rsrq", e.nb_eu_rsrq, "nb_rsrq", false},
    };
    lvEeprom->clear();
    fDm.ClearKKHeadTable();
    for (const TItem& i : items) {
        auto* row = new QTreeWidgetItem(lvEeprom);
        row->setText(0, QString::fromLatin1(i.caption));
        row->setText(1, Q(i.dollar ? "$" + i.value : i.value));
        fDm.pridejKKHead(i.headName, i.value);
    }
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
    const std::string why = ScheduleError(DayOf(dtStart97->date()), DayOf(dtStop97->date()));
    labSchedule->setText(why.empty() ? QString() : Tr(why.c_str()));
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
