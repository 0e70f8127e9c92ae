/*
 * Builds a tab of two input rows, each with a button and a result label below. A click passes the
 * typed text to TestFieldText or SheetFieldText and shows the result, or the exception's text, in
 * that row's label. Nothing is kept between clicks.
 */
#include "app/tab_test.h"

#include "app/app_text.h"
#include "app/qstr.h"
#include "app/tab_common.h"
#include "core/test_field.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace nuvar {

TTabTest::TTabTest(TTextRegistry& texts, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tabTesty"));
    auto* g = new QGridLayout(this);
    edTest = new QLineEdit(this);
    edTest->setObjectName(QStringLiteral("edTest"));
    auto* test = new QPushButton(this);
    test->setObjectName(QStringLiteral("btnTest"));
    texts.Text(test, "Test");
    labTest = ValueLabel(this, "labTest", 11);
    edSheet = new QLineEdit(this);
    edSheet->setObjectName(QStringLiteral("edSheet"));
    auto* sheet = new QPushButton(this);
    sheet->setObjectName(QStringLiteral("btnSheet"));
    texts.Text(sheet, "Sheet data");
    labSheet = ValueLabel(this, "labSheet", 11);
    g->addWidget(edTest, 0, 0);
    g->addWidget(test, 0, 1);
    g->addWidget(labTest, 1, 0, 1, 2);
    g->addWidget(edSheet, 2, 0);
    g->addWidget(sheet, 2, 1);
    g->addWidget(labSheet, 3, 0, 1, 2);
    // Row 4 takes the spare height and keeps the four used rows at the top.
    g->setRowStretch(4, 1);
    connect(test, &QPushButton::clicked, this, [this] { TestClicked(); });
    connect(sheet, &QPushButton::clicked, this, [this] { SheetClicked(); });
}

void TTabTest::TestClicked() {
    try {
        // The test field is passed untrimmed, so leading and trailing blanks reach TestFieldText,
        // while the sheet field is trimmed first.
        labTest->setText(Q(TestFieldText(edTest->text().toStdString())));
    } catch (const std::exception& e) {
        labTest->setText(Q(e.what()));
    }
}

void TTabTest::SheetClicked() {
    try {
        labSheet->setText(Q(SheetFieldText(edSheet->text().trimmed().toStdString())));
    } catch (const std::exception& e) {
        labSheet->setText(Q(e.what()));
    }
}

} // namespace nuvar
