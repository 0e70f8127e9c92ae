/*
 * Builds the bookmark dialog's widgets in code and keeps the mode choice and the clock checkbox in
 * step with the caller's values. SetMeteo and SetSetupTime load the values before the dialog is
 * shown, and Meteo and SetupTime read them back, with -1 standing for an unticked mode box. fMeteo
 * remembers the last position given to SetMeteo, so ticking the box again restores it. Retranslate
 * refills the combo box and keeps its selection.
 */
#include "app/bookmark_dialog.h"

#include "app/app_text.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace nuvar {

TfBookmark::TfBookmark(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("fBookmark"));
    auto* v = new QVBoxLayout(this);
    cbSetTime = new QCheckBox(this);
    cbSetTime->setObjectName(QStringLiteral("cbSetTime"));
    v->addWidget(cbSetTime);
    auto* row = new QHBoxLayout;
    cbpChangeMode = new QCheckBox(this);
    cbpChangeMode->setObjectName(QStringLiteral("cbpChangeMode"));
    cbpMode = new QComboBox(this);
    cbpMode->setObjectName(QStringLiteral("cbpMode"));
    row->addWidget(cbpChangeMode);
    row->addWidget(cbpMode, 1);
    v->addLayout(row);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    btnSave = new QPushButton(this);
    btnSave->setObjectName(QStringLiteral("btnSave"));
    btnSave->setDefault(true);
    btnCancel = new QPushButton(this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    buttons->addWidget(btnSave);
    buttons->addWidget(btnCancel);
    v->addLayout(buttons);
    Retranslate();
    // Retranslate keeps the index it found, which is -1 on the first call because the combo box is
    // still empty, so the first mode is selected explicitly here.
    cbpMode->setCurrentIndex(0);
    connect(btnSave, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(cbpChangeMode, &QCheckBox::clicked, this, [this] { ChangeModeClicked(); });
    // The width is at least 420 pixels and the height comes from the layout; the size is fixed, so
    // the dialog cannot be resized.
    setFixedSize(sizeHint().expandedTo(QSize(420, 0)));
}

void TfBookmark::Retranslate() {
    setWindowTitle(Tr("The selected parameters  will be set together with bookmark"));
    cbSetTime->setText(Tr("Set system time"));
    cbpChangeMode->setText(Tr("&Change mode to"));
    // The items are rebuilt in the new language. The position is saved first because clear() drops
    // the selection, and the order of the list is the mode number that Meteo returns.
    const int at = cbpMode->currentIndex();
    cbpMode->clear();
    for (const char* item : {"Basic", "Meteo", "Smart", "Intensive", "Experiment", "Hour"})
        cbpMode->addItem(Tr(item));
    cbpMode->setCurrentIndex(at);
    btnSave->setText(Tr("Save"));
    btnCancel->setText(Tr("Cancel"));
}

void TfBookmark::SetMeteo(int value) {
    fMeteo = value;
    if (value >= 0) {
        cbpChangeMode->setChecked(true);
        cbpMode->setEnabled(true);
        // A value past the six items leaves the previous selection in place, while fMeteo still
        // holds the out-of-range value.
        if (value < cbpMode->count()) cbpMode->setCurrentIndex(value);
    } else {
        cbpChangeMode->setChecked(false);
        cbpMode->setCurrentIndex(-1);
        cbpMode->setEnabled(false);
    }
}

int TfBookmark::Meteo() const {
    return cbpChangeMode->isChecked() ? cbpMode->currentIndex() : -1;
}

void TfBookmark::SetSetupTime(bool value) {
    cbSetTime->setChecked(value);
}

bool TfBookmark::SetupTime() const {
    return cbSetTime->isChecked();
}

void TfBookmark::ChangeModeClicked() {
    const bool on = cbpChangeMode->isChecked();
    cbpMode->setEnabled(on);
    // Ticking the box after SetMeteo(-1) selects the first mode, since fMeteo is negative then.
    // Otherwise the last value given comes back: after SetMeteo(2), unticking and ticking again
    // shows "Smart".
    if (on) cbpMode->setCurrentIndex(fMeteo < 0 ? 0 : fMeteo);
}

} // namespace nuvar
