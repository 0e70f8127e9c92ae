/*
 * Builds the Tools tab's controls and keeps its table in step with the retention list held by the
 * data module. Every change goes through the module first and then Refresh redraws the whole table
 * from it: a reload, a live reading or a clear. The three coefficient fields meet the settings
 * both ways: ShowCoefficients writes them out, while TakeFields and Save read them back, each
 * field on its own. ShowCoefficients and Save read the settings through fIni, so SetIni has to
 * come first. Refresh falls back to a point separator without it.
 */
#include "app/tab_tools.h"

#include "app/app_text.h"
#include "app/qstr.h"
#include "core/format.h"
#include "store/data_module.h"
#include "store/settings.h"
#include "store/tool_tabs.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace nuvar {

TTabTools::TTabTools(Tdmd& dm, TTextRegistry& texts, QWidget* parent) : QWidget(parent), fDm(dm) {
    setObjectName(QStringLiteral("tabTools"));
    auto* v = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    // Each field is a caption plus an edit that takes the row's spare width; the edit pointer is
    // filled through the reference, so edFA to edFC are set once these three calls return.
    auto field = [&](QLineEdit*& e, const char* name, const char* caption) {
        auto* c = new QLabel(QString::fromLatin1(caption), this);
        e = new QLineEdit(this);
        e->setObjectName(QString::fromLatin1(name));
        e->setMinimumWidth(110);
        row->addWidget(c);
        row->addWidget(e, 1);
    };
    field(edFA, "edFA", "A");
    field(edFB, "edFB", "B");
    field(edFC, "edFC", "C");
    cbLogAll = new QCheckBox(this);
    cbLogAll->setObjectName(QStringLiteral("cbLogAll"));
    texts.Text(cbLogAll, "Log all");
    row->addSpacing(12);
    row->addWidget(cbLogAll);
    v->addLayout(row);

    auto* buttons = new QHBoxLayout;
    btnToolsSave = new QPushButton(this);
    btnToolsSave->setObjectName(QStringLiteral("btnToolsSave"));
    texts.Text(btnToolsSave, "Save");
    btnToolsClear = new QPushButton(this);
    btnToolsClear->setObjectName(QStringLiteral("btnToolsClear"));
    texts.Text(btnToolsClear, "Clear");
    labToolsSaved = new QLabel(this);
    labToolsSaved->setObjectName(QStringLiteral("labToolsSaved"));
    labToolsSaved->setTextInteractionFlags(Qt::TextSelectableByMouse);
    buttons->addWidget(btnToolsSave);
    buttons->addWidget(btnToolsClear);
    buttons->addWidget(labToolsSaved, 1);
    v->addLayout(buttons);

    gridTools = new QTableWidget(0, static_cast<int>(kRetentionColumns), this);
    gridTools->setObjectName(QStringLiteral("gridTools"));
    gridTools->setEditTriggers(QAbstractItemView::NoEditTriggers);
    gridTools->setSelectionBehavior(QAbstractItemView::SelectRows);
    gridTools->verticalHeader()->hide();
    // The columns share the width; the key keeps to its digits.
    gridTools->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    gridTools->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    // The header titles are made inside a callback handed to the text registry, so they come from
    // Tr rather than being fixed here.
    texts.Add([this] {
        QStringList titles;
        for (const auto& t : RetentionHeader())
            titles << Tr(t.c_str());
        gridTools->setHorizontalHeaderLabels(titles);
    });
    v->addWidget(gridTools, 1);
    connect(btnToolsSave, &QPushButton::clicked, this, [this] { SaveClicked(); });
    connect(btnToolsClear, &QPushButton::clicked, this, [this] { ClearClicked(); });
}

void TTabTools::ShowCoefficients() {
    edFA->setText(Q(FormatGeneral(fIni->polyA)));
    edFB->setText(Q(FormatGeneral(fIni->polyB)));
    edFC->setText(Q(FormatGeneral(fIni->polyC)));
}

void TTabTools::TakeFields(TIniLoad& ini) const {
    // Only the first character of the settings' separator is used; an empty one means a point.
    const char sep = ini.FloatSeparator.empty() ? '.' : ini.FloatSeparator[0];
    double v = 0;
    // A field that does not parse leaves its coefficient as it was; for example "not a number" in
    // B keeps the old polyB while a valid A is still taken, since v is only used after a
    // successful parse.
    if (TryParseFloat(edFA->text().toStdString(), sep, v)) ini.polyA = v;
    if (TryParseFloat(edFB->text().toStdString(), sep, v)) ini.polyB = v;
    if (TryParseFloat(edFC->text().toStdString(), sep, v)) ini.polyC = v;
}

void TTabTools::LoadRetention() {
    // A damaged retention file must not take the tab down: the list stays as it was.
    try {
        // Reloads from the path the module already holds.
        fDm.LoadSorvel(fDm.GetSorvel());
    } catch (const std::exception& e) {
        // The message names the file, as "path: reason".
        emit Memo(Q(fDm.GetSorvel() + ": " + e.what()));
    }
    // Redraws whether or not the load worked, so the table shows whatever the module kept.
    Refresh();
}

void TTabTools::AddRecord(const TMereni& info) {
    // Read at each reading, so ticking or unticking takes effect from the next one.
    const bool all = cbLogAll->isChecked();
    fDm.WithRetention([&](TMereniTable& t) { fDm.AppendToMereni(all ? oAppend : oEdit, info, t); });
    Refresh();
}

void TTabTools::Refresh() {
    // With no settings yet the separator falls back to a point, so the tab can be redrawn before
    // SetIni.
    const char sep = fIni && !fIni->FloatSeparator.empty() ? fIni->FloatSeparator[0] : '.';
    // The rows are built while the module grants access to the table and come back as text, so the
    // grid is filled outside that access.
    const auto rows = fDm.WithRetention([sep](TMereniTable& t) { return RetentionRows(t, sep); });
    // setRowCount both grows and trims the table; each cell then gets a new item that the table
    // owns.
    gridTools->setRowCount(static_cast<int>(rows.size()));
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < kRetentionColumns; ++c) {
            auto* item = new QTableWidgetItem(Q(rows[r][c]));
            // Columns 1 and 2 keep the default left alignment; every other column is
            // right-aligned.
            if (c != 1 && c != 2) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            gridTools->setItem(static_cast<int>(r), static_cast<int>(c), item);
        }
}

void TTabTools::SaveClicked() {
    const char sep = fIni->FloatSeparator.empty() ? '.' : fIni->FloatSeparator[0];
    // Seeded with the current coefficients before the field texts are handed over.
    std::array<double, 3> poly = {fIni->polyA, fIni->polyB, fIni->polyC};
    TakeCoefficients(
        {edFA->text().toStdString(), edFB->text().toStdString(), edFC->text().toStdString()}, sep,
        poly);
    fIni->polyA = poly[0];
    fIni->polyB = poly[1];
    fIni->polyC = poly[2];
    // The new values go both into the settings and into the data module before the terminal file
    // is written from the module.
    fDm.SetPolyA(poly[0]);
    fDm.SetPolyB(poly[1]);
    fDm.SetPolyC(poly[2]);
    try {
        const std::string path = SaveTerminalFile(fDm);
        // Success clears any red left by an earlier failure and shows the written path; a failure
        // shows the reason in red.
        labToolsSaved->setStyleSheet(QString());
        labToolsSaved->setText(Q(path));
    } catch (const std::exception& e) {
        labToolsSaved->setStyleSheet(QStringLiteral("color: #c00000;"));
        labToolsSaved->setText(Q(e.what()));
    }
}

void TTabTools::ClearClicked() {
    try {
        // A failed clear is reported through Memo and the table is redrawn anyway.
        ClearRetention(fDm);
    } catch (const std::exception& e) {
        emit Memo(Q(e.what()));
    }
    Refresh();
}

} // namespace nuvar
