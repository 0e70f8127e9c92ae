// TfMain: the Tools tab, the retention list of live readings with its polynomial fields, "Log
// all", "Save" and "Clear".
#include "app/main_window.h"

#include "core/format.h"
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

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

QWidget* TfMain::BuildToolsTab() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tabTools"));
    auto* v = new QVBoxLayout(page);
    auto* row = new QHBoxLayout;
    auto field = [&](QLineEdit*& e, const char* name, const char* caption) {
        auto* c = new QLabel(QString::fromLatin1(caption), page);
        e = new QLineEdit(page);
        e->setObjectName(QString::fromLatin1(name));
        e->setMinimumWidth(110);
        row->addWidget(c);
        row->addWidget(e, 1);
    };
    field(edFA, "edFA", "A");
    field(edFB, "edFB", "B");
    field(edFC, "edFC", "C");
    cbLogAll = new QCheckBox(page);
    cbLogAll->setObjectName(QStringLiteral("cbLogAll"));
    fTexts.Text(cbLogAll, "Log all");
    row->addSpacing(12);
    row->addWidget(cbLogAll);
    v->addLayout(row);

    auto* buttons = new QHBoxLayout;
    btnToolsSave = new QPushButton(page);
    btnToolsSave->setObjectName(QStringLiteral("btnToolsSave"));
    fTexts.Text(btnToolsSave, "Save");
    btnToolsClear = new QPushButton(page);
    btnToolsClear->setObjectName(QStringLiteral("btnToolsClear"));
    fTexts.Text(btnToolsClear, "Clear");
    labToolsSaved = new QLabel(page);
    labToolsSaved->setObjectName(QStringLiteral("labToolsSaved"));
    labToolsSaved->setTextInteractionFlags(Qt::TextSelectableByMouse);
    buttons->addWidget(btnToolsSave);
    buttons->addWidget(btnToolsClear);
    buttons->addWidget(labToolsSaved, 1);
    v->addLayout(buttons);

    gridTools = new QTableWidget(0, static_cast<int>(kRetentionColumns), page);
    gridTools->setObjectName(QStringLiteral("gridTools"));
    gridTools->setEditTriggers(QAbstractItemView::NoEditTriggers);
    gridTools->setSelectionBehavior(QAbstractItemView::SelectRows);
    gridTools->verticalHeader()->hide();
    // The columns share the width; the key keeps to its digits.
    gridTools->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    gridTools->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    fTexts.Add([this] {
        QStringList titles;
        for (const auto& t : RetentionHeader())
            titles << Tr(t.c_str());
        gridTools->setHorizontalHeaderLabels(titles);
    });
    v->addWidget(gridTools, 1);
    connect(btnToolsSave, &QPushButton::clicked, this, [this] { ToolsSaveClicked(); });
    connect(btnToolsClear, &QPushButton::clicked, this, [this] { ToolsClearClicked(); });
    return page;
}

void TfMain::LoadRetention() {
    // A damaged retention file must not take the tab down: the list stays as it was.
    try {
        fDm.LoadSorvel(fDm.GetSorvel());
    } catch (const std::exception& e) {
        AddMemo(Q(fDm.GetSorvel() + ": " + e.what()));
    }
    RefreshToolsGrid();
}

void TfMain::ShamraRecord(const TMereni& info) {
    const bool all = cbLogAll->isChecked();
    fDm.WithRetention([&](TMereniTable& t) { fDm.AppendToMereni(all ? oAppend : oEdit, info, t); });
    RefreshToolsGrid();
}

void TfMain::RefreshToolsGrid() {
    const char sep = fIni && !fIni->FloatSeparator.empty() ? fIni->FloatSeparator[0] : '.';
    const auto rows = fDm.WithRetention([sep](TMereniTable& t) { return RetentionRows(t, sep); });
    gridTools->setRowCount(static_cast<int>(rows.size()));
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < kRetentionColumns; ++c) {
            auto* item = new QTableWidgetItem(Q(rows[r][c]));
            if (c != 1 && c != 2) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            gridTools->setItem(static_cast<int>(r), static_cast<int>(c), item);
        }
}

void TfMain::ToolsSaveClicked() {
    const char sep = fIni->FloatSeparator.empty() ? '.' : fIni->FloatSeparator[0];
    std::array<double, 3> poly = {fIni->polyA, fIni->polyB, fIni->polyC};
    TakeCoefficients(
        {edFA->text().toStdString(), edFB->text().toStdString(), edFC->text().toStdString()}, sep,
        poly);
    fIni->polyA = poly[0];
    fIni->polyB = poly[1];
    fIni->polyC = poly[2];
    fDm.SetPolyA(poly[0]);
    fDm.SetPolyB(poly[1]);
    fDm.SetPolyC(poly[2]);
    try {
        const std::string path = SaveTerminalFile(fDm);
        labToolsSaved->setStyleSheet(QString());
        labToolsSaved->setText(Q(path));
    } catch (const std::exception& e) {
        labToolsSaved->setStyleSheet(QStringLiteral("color: #c00000;"));
        labToolsSaved->setText(Q(e.what()));
    }
}

void TfMain::ToolsClearClicked() {
    try {
        ClearRetention(fDm);
    } catch (const std::exception& e) {
        AddMemo(Q(e.what()));
    }
    RefreshToolsGrid();
}

} // namespace nuvar
