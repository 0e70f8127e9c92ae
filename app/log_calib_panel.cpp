/*
 * Builds the calibration panel and forwards its controls to a shared TLogModel, which holds the
 * soils, the selected soil, the raw counts and the conversions. The panel only shows and asks. The
 * soil selector, "Calibrate" and TabShown all go through ApplySoil, which shows the soil's
 * coefficients, texture and pie, then lets the model decide whether to recalculate. After the
 * model has changed counts or written files, the panel re-reads its raw counts and emits
 * recalculated or filesWritten for the shell. Dialogs go through the replaceable AskYesNo,
 * AskCommandLog and ShowError, and the model's overwrite question is routed through AskYesNo until
 * the panel is destroyed.
 */
#include "app/log_calib_panel.h"

#include "core/format.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <optional>

namespace nuvar {

namespace {

// The slice colours of the pie, shared with the swatches beside the clay, silt and sand boxes so
// that both read alike.
const QColor kClayColor(220, 40, 40);
const QColor kSiltColor(240, 200, 0);
const QColor kSandColor(40, 90, 220);
// The light green of a raw-count box the user has entered (money green).
const QColor kEnteredColor(192, 220, 192);

// Numbers go through FormatGeneral with '.' as the separator, so the coefficient and texture boxes
// show a point whatever the locale.
QString General(double v) {
    return QString::fromStdString(FormatGeneral(v, '.'));
}

QLineEdit* ReadOnlyBox(const char* name, QWidget* parent) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setReadOnly(true);
    // Wide enough for the sample text in the box's own font plus 16 pixels for frame and margin;
    // the texture boxes later set their own, narrower minimum.
    e->setMinimumWidth(e->fontMetrics().horizontalAdvance(QStringLiteral("-0.000249622")) + 16);
    return e;
}

QLabel* Swatch(const QColor& c, QWidget* parent) {
    // A square four pixels smaller than the parent's text line, so that it sits in a grid row
    // beside a label without making the row taller.
    const int s = parent->fontMetrics().height() - 4;
    QPixmap pm(s, s);
    pm.fill(c);
    auto* l = new QLabel(parent);
    l->setPixmap(pm);
    return l;
}

// Marks a raw-count box as entered by the user when it gets the focus.
class TEnterFilter : public QObject {
public:
    TEnterFilter(QObject* parent, std::function<void()> onEnter)
        : QObject(parent), fOnEnter(std::move(onEnter)) {}
    // Any focus, by mouse or keyboard, calls the callback. The event then goes on to the base
    // filter, which does not stop it, so the box still takes the focus.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::FocusIn) fOnEnter();
        return QObject::eventFilter(o, e);
    }

private:
    std::function<void()> fOnEnter;
};

} // namespace

// --- Pie -----------------------------------------------------------------------------------------

TSoilPie::TSoilPie(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pieSoil"));
    setMinimumSize(72, 72);
}

QSize TSoilPie::sizeHint() const {
    return {96, 96};
}

// Negative parts count as zero, so a negative value can only remove its slice, never run it
// backwards; update() schedules the repaint.
void TSoilPie::SetParts(double clay, double silt, double sand) {
    fClay = std::max(clay, 0.0);
    fSilt = std::max(silt, 0.0);
    fSand = std::max(sand, 0.0);
    update();
}

void TSoilPie::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pie is the largest square centred in the widget, kept 2 pixels in from the nearer edges.
    const int side = std::min(width(), height()) - 4;
    const QRectF r((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    p.setPen(QPen(palette().color(QPalette::WindowText), 1));
    const double total = fClay + fSilt + fSand;
    // With no parts, or with a NaN sum (which fails the comparison too), a plain disc in the
    // palette's Mid colour is drawn instead of slices.
    if (!(total > 0)) {
        p.setBrush(palette().color(QPalette::Mid));
        p.drawEllipse(r);
        return;
    }
    // Qt angles are in 1/16 degree, counter-clockwise from three o'clock; start at twelve.
    int start = 90 * 16;
    int done = 0;
    const double parts[] = {fClay, fSilt, fSand};
    const QColor colors[] = {kClayColor, kSiltColor, kSandColor};
    for (int i = 0; i < 3; ++i) {
        // The first two slices are rounded to whole sixteenths of a degree, and the last takes
        // whatever is left of 5760, so rounding leaves no gap at the end of the circle. For clay
        // 10, silt 20 and sand 70 the spans are 576, 1152 and 5760 - 1728 = 4032.
        const int span = i == 2 ? 360 * 16 - done
                                : static_cast<int>(std::lround(parts[i] / total * 360.0 * 16.0));
        // A zero part draws nothing, so a soil without silt shows two slices.
        if (span <= 0) continue;
        p.setBrush(colors[i]);
        // A part that covers the whole circle is drawn as a plain disc rather than as a pie.
        if (span >= 360 * 16)
            p.drawEllipse(r);
        else
            p.drawPie(r, start, -span);
        // The span was drawn negative, that is clockwise, so the next slice starts where this one
        // ended.
        start -= span;
        done += span;
    }
}

// --- Panel ---------------------------------------------------------------------------------------

TLogCalibPanel::TLogCalibPanel(TLogModel& model, QWidget* parent) : QWidget(parent), fModel(model) {
    setObjectName(QStringLiteral("pnCalib"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(4, 4, 4, 4);

    // One column, so that the panel fits beside the table as well as under it.
    auto* soilBox = new QGroupBox(this);
    soilBox->setObjectName(QStringLiteral("gbSoil"));
    auto* sv = new QVBoxLayout(soilBox);
    auto* labSoil = new QLabel(soilBox);
    cbSoil = new QComboBox(soilBox);
    cbSoil->setObjectName(QStringLiteral("cbSoil"));
    sv->addWidget(labSoil);
    sv->addWidget(cbSoil);

    // The polynomial.
    auto* pars = new QGridLayout;
    // The coefficients are read-only; ShowSoil fills them from the selected soil.
    edParA = ReadOnlyBox("edParA", soilBox);
    edParB = ReadOnlyBox("edParB", soilBox);
    edParC = ReadOnlyBox("edParC", soilBox);
    auto* labA = new QLabel(soilBox);
    auto* labB = new QLabel(soilBox);
    auto* labC = new QLabel(soilBox);
    pars->addWidget(labA, 0, 0);
    pars->addWidget(edParA, 0, 1);
    pars->addWidget(labB, 1, 0);
    pars->addWidget(edParB, 1, 1);
    pars->addWidget(labC, 2, 0);
    pars->addWidget(edParC, 2, 1);
    pars->setColumnStretch(1, 1);
    sv->addLayout(pars);

    // The texture beside its pie.
    auto* tex = new QGridLayout;
    edClay = ReadOnlyBox("edClay", soilBox);
    edSilt = ReadOnlyBox("edSilt", soilBox);
    edSand = ReadOnlyBox("edSand", soilBox);
    // The texture boxes need room only for a percentage, so they get a narrower minimum than the
    // coefficient boxes.
    for (auto* e : {edClay, edSilt, edSand})
        e->setMinimumWidth(e->fontMetrics().horizontalAdvance(QStringLiteral("100.00")) + 16);
    auto* labClay = new QLabel(soilBox);
    auto* labSilt = new QLabel(soilBox);
    auto* labSand = new QLabel(soilBox);
    // Places one row: swatch in column 0, label in column 1, box in column 2; the pie then spans
    // all three rows in column 3.
    auto texture = [&](int r, const QColor& c, QLabel* lab, QLineEdit* e) {
        tex->addWidget(Swatch(c, soilBox), r, 0);
        tex->addWidget(lab, r, 1);
        tex->addWidget(e, r, 2);
    };
    texture(0, kClayColor, labClay, edClay);
    texture(1, kSiltColor, labSilt, edSilt);
    texture(2, kSandColor, labSand, edSand);
    pie = new TSoilPie(soilBox);
    tex->addWidget(pie, 0, 3, 3, 1);
    tex->setColumnStretch(2, 1);
    sv->addLayout(tex);
    v->addWidget(soilBox);

    // The counts and the zero shift.
    auto* counts = new QGridLayout;
    auto* labMin = new QLabel(this);
    // Default texts until SyncRawCounts at the end of the constructor puts in the model's counts;
    // the temperature box is not synced and keeps its default.
    edMinRaw = new QLineEdit(QStringLiteral("50"), this);
    edMinRaw->setObjectName(QStringLiteral("edMinRaw"));
    auto* labTemp = new QLabel(this);
    edTemp = new QLineEdit(QStringLiteral("20"), this);
    edTemp->setObjectName(QStringLiteral("edTemp"));
    auto* labMax = new QLabel(this);
    labMax->setObjectName(QStringLiteral("labMaxRaw"));
    edMaxRaw = new QLineEdit(QStringLiteral("3635"), this);
    edMaxRaw->setObjectName(QStringLiteral("edMaxRaw"));
    // All three boxes get one fixed width: room for a five-digit count plus 20 pixels.
    const int countWidth = fontMetrics().horizontalAdvance(QStringLiteral("65536")) + 20;
    for (auto* e : {edMinRaw, edTemp, edMaxRaw})
        e->setFixedWidth(countWidth);
    // The water count is kept for the user's entry but hidden, as the conversion ignores it.
    labMax->setVisible(false);
    edMaxRaw->setVisible(false);
    counts->addWidget(labMin, 0, 0);
    counts->addWidget(edMinRaw, 0, 1);
    counts->addWidget(labTemp, 0, 2);
    counts->addWidget(edTemp, 0, 3);
    counts->addWidget(labMax, 1, 0);
    counts->addWidget(edMaxRaw, 1, 1);
    counts->setColumnStretch(4, 1);
    v->addLayout(counts);
    cbShiftZero = new QCheckBox(this);
    cbShiftZero->setObjectName(QStringLiteral("cbShiftZero"));
    v->addWidget(cbShiftZero);

    // The actions, in pairs.
    auto* actions = new QGridLayout;
    btnCalibrate = new QPushButton(this);
    btnCalibrate->setObjectName(QStringLiteral("btnCalibrate"));
    btnCalibrateDir = new QPushButton(this);
    btnCalibrateDir->setObjectName(QStringLiteral("btnCalibrateDir"));
    btnFixTime = new QPushButton(this);
    btnFixTime->setObjectName(QStringLiteral("btnFixTime"));
    cbConvertFolder = new QCheckBox(this);
    cbConvertFolder->setObjectName(QStringLiteral("cbConvertFolder"));
    btnLoadCommand = new QPushButton(this);
    btnLoadCommand->setObjectName(QStringLiteral("btnLoadCommand"));
    actions->addWidget(btnCalibrate, 0, 0);
    actions->addWidget(btnCalibrateDir, 0, 1);
    actions->addWidget(btnFixTime, 1, 0);
    actions->addWidget(cbConvertFolder, 1, 1);
    actions->addWidget(btnLoadCommand, 2, 0);
    v->addLayout(actions);

    lbMessages = new QListWidget(this);
    lbMessages->setObjectName(QStringLiteral("lbMessages"));
    lbMessages->setUniformItemSizes(true);
    // Shown once an import has something to show.
    lbMessages->setVisible(false);
    // The message list takes the spare height of the panel (stretch 1).
    v->addWidget(lbMessages, 1);
    v->addStretch(0);

    // FillSoilSelector and TabShown block the selector's signals while they fill and restore it,
    // so this runs for the user's choices. A negative index (an emptied selector) is ignored; the
    // soil id comes from the item data set in FillSoilSelector.
    connect(cbSoil, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (i < 0) return;
        fModel.SelectedSoil = cbSoil->itemData(i).toInt();
        ApplySoil(atSelector);
    });
    // textEdited comes only from typing, not from setText, so SyncRawCounts refreshing the box
    // does not mark it entered. Each keystroke hands the trimmed text to the model and paints the
    // box green.
    connect(edMinRaw, &QLineEdit::textEdited, this, [this](const QString& t) {
        fModel.EnterMinRaw(t.trimmed().toStdString());
        PaintRawBox(edMinRaw, true);
    });
    connect(edMaxRaw, &QLineEdit::textEdited, this, [this](const QString& t) {
        fModel.EnterMaxRaw(t.trimmed().toStdString());
        PaintRawBox(edMaxRaw, true);
    });
    // Taking the focus marks a box as entered too, with the text it already shows, even before a
    // key is pressed. Each filter is a child of its box, so it is deleted with it.
    edMinRaw->installEventFilter(new TEnterFilter(edMinRaw, [this] {
        fModel.EnterMinRaw(edMinRaw->text().trimmed().toStdString());
        PaintRawBox(edMinRaw, true);
    }));
    edMaxRaw->installEventFilter(new TEnterFilter(edMaxRaw, [this] {
        fModel.EnterMaxRaw(edMaxRaw->text().trimmed().toStdString());
        PaintRawBox(edMaxRaw, true);
    }));
    // clicked fires only for the user's clicks, so SyncCalibPlus setting the box from the model
    // never comes here. The shell learns of the change through calibPlusChanged.
    connect(cbShiftZero, &QCheckBox::clicked, this, [this](bool on) {
        fModel.SetCalibPlus(on);
        emit calibPlusChanged(on);
    });
    connect(btnCalibrate, &QPushButton::clicked, this, &TLogCalibPanel::Calibrate);
    connect(btnCalibrateDir, &QPushButton::clicked, this, &TLogCalibPanel::CalibrateDirectory);
    connect(btnFixTime, &QPushButton::clicked, this, &TLogCalibPanel::FixTime);
    connect(btnLoadCommand, &QPushButton::clicked, this, &TLogCalibPanel::LoadCommand);

    fTexts.Title(soilBox, "Soil");
    fTexts.Text(labSoil, "Select soil type:");
    fTexts.Text(labA, "par A");
    fTexts.Text(labB, "par B");
    fTexts.Text(labC, "par C");
    fTexts.Text(labClay, "clay/%");
    fTexts.Text(labSilt, "silt/%");
    fTexts.Text(labSand, "sand/%");
    fTexts.Text(labMin, "Min/raw");
    fTexts.Text(labTemp, "Temp/C");
    fTexts.Text(labMax, "Max/raw");
    fTexts.Text(cbShiftZero, "Shift zero value");
    fTexts.Text(btnCalibrate, "Calibrate");
    fTexts.Text(btnCalibrateDir, "Calibrate directory");
    fTexts.Text(btnFixTime, "Fix Time");
    fTexts.Tip(btnFixTime, "Convert csv time into format reset in options tab");
    fTexts.Text(cbConvertFolder, "Convert folder");
    fTexts.Tip(cbConvertFolder, "Convert all file in the folder");
    fTexts.Text(btnLoadCommand, "Load Command");
    fTexts.Tip(btnLoadCommand, "convert command_*.csv files");

    // The default dialogs, which tests replace by assigning their own functions to these members
    // after construction.
    AskYesNo = [this](const QString& caption, const QString& text) {
        return QMessageBox::question(this, caption, text, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
    };
    // The dialog opens in the model's data folder; an empty result means the user cancelled.
    AskCommandLog = [this] {
        return QFileDialog::getOpenFileName(this, Tr("Load Command"),
                                            QString::fromStdString(fModel.DataFolder()),
                                            Tr("Command logs (command_*.csv);;All files (*)"));
    };
    ShowError = [this](const QString& text) { QMessageBox::critical(this, Tr("Error"), text); };
    // A conversion never replaces an earlier copy without the user's yes.
    fModel.Events.ConfirmOverwrite = [this](const std::string& path) {
        // The translated text carries a %s marker, which the path replaces.
        QString text = Tr("%s exists. Overwrite it?");
        text.replace(QStringLiteral("%s"), QString::fromStdString(path));
        // When AskYesNo is cleared the answer is no, so nothing is overwritten without a question.
        return AskYesNo && AskYesNo(QStringLiteral("!!!"), text);
    };

    // Brings the check box and the raw-count boxes in line with the model the panel was built on.
    SyncCalibPlus();
    SyncRawCounts();
}

void TLogCalibPanel::Retranslate() {
    fTexts.Retranslate();
}

void TLogCalibPanel::Error(const QString& text) {
    if (ShowError) ShowError(text);
}

void TLogCalibPanel::TabShown() {
    // The soil chosen before stays chosen when the tab comes back, if the table still has it.
    const std::optional<int32_t> shown = cbSoil->currentIndex() >= 0
                                             ? std::optional<int32_t>(cbSoil->currentData().toInt())
                                             : std::nullopt;
    // A faulty soil table is reported but does not stop the tab; the selector is refilled from
    // whatever soils the model kept.
    try {
        fModel.LoadSoilTable();
    } catch (const std::exception& e) {
        // The soils read before the faulty line stay usable.
        Error(QString::fromStdString(e.what()));
    }
    // FillSoilSelector selects the first soil. The remembered soil replaces it when its id is
    // still in the table, with signals blocked so that the selector does not apply it a second
    // time.
    FillSoilSelector();
    if (const int at = shown ? cbSoil->findData(*shown) : -1; at >= 0) {
        const QSignalBlocker block(cbSoil);
        cbSoil->setCurrentIndex(at);
        fModel.SelectedSoil = *shown;
    }
    // The soil is applied once, with the tab-shown trigger, whichever soil ended up selected.
    ApplySoil(atTabShown);
}

void TLogCalibPanel::Activated() {
    cbConvertFolder->setChecked(false);
}

void TLogCalibPanel::FillSoilSelector() {
    // Signals are blocked so that clearing and refilling does not apply each soil in turn. The
    // model's selection is set directly instead: the first soil, or none when the table is empty.
    const QSignalBlocker block(cbSoil);
    cbSoil->clear();
    for (const TSoil& s : fModel.Soils())
        cbSoil->addItem(QString::fromStdString(s.name), s.id);
    if (cbSoil->count() > 0) {
        cbSoil->setCurrentIndex(0);
        fModel.SelectedSoil = cbSoil->itemData(0).toInt();
    } else {
        fModel.SelectedSoil.reset();
    }
}

// When no soil is selected, or its id is not in the model's list, nothing changes and the boxes
// keep their old values.
void TLogCalibPanel::ShowSoil() {
    if (!fModel.SelectedSoil) return;
    const auto& soils = fModel.Soils();
    const auto s = std::find_if(soils.begin(), soils.end(),
                                [&](const TSoil& x) { return x.id == *fModel.SelectedSoil; });
    if (s == soils.end()) return;
    edParA->setText(General(s->par_a));
    edParB->setText(General(s->par_b));
    edParC->setText(General(s->par_c));
    edClay->setText(General(s->perc_clay));
    edSilt->setText(General(s->perc_silt));
    // The sand box and the sand slice read the perc_salt field.
    edSand->setText(General(s->perc_salt));
    pie->SetParts(s->perc_clay, s->perc_silt, s->perc_salt);
}

// There is nothing to apply without a selected soil. The soil is shown before the model works, so
// its values appear even when the model throws.
void TLogCalibPanel::ApplySoil(TApplyTrigger trigger) {
    if (!fModel.SelectedSoil) return;
    // btnCalibrate is off while the model works and comes on again whether or not the model threw,
    // since the exception is caught here.
    btnCalibrate->setEnabled(false);
    ShowSoil();
    bool recalculated = false;
    try {
        recalculated = fModel.ApplySoil(trigger);
    } catch (const std::exception& e) {
        Error(QString::fromStdString(e.what()));
    }
    btnCalibrate->setEnabled(true);
    // Only a recalculation re-reads the raw counts and tells the shell; a soil that is merely
    // shown emits nothing.
    if (recalculated) {
        SyncRawCounts();
        emit this->recalculated();
    }
}

void TLogCalibPanel::Calibrate() {
    // The soil the selector shows, whatever was applied last.
    if (cbSoil->currentIndex() >= 0) fModel.SelectedSoil = cbSoil->currentData().toInt();
    ApplySoil(atCalibrateButton);
}

void TLogCalibPanel::SyncRawCounts() {
    edMinRaw->setText(QString::fromStdString(fModel.MinRawText()));
    edMaxRaw->setText(QString::fromStdString(fModel.MaxRawText()));
    // The green follows the model's own record of which counts the user entered, so a box the
    // model does not count as entered loses it.
    PaintRawBox(edMinRaw, fModel.MinRawEntered());
    PaintRawBox(edMaxRaw, fModel.MaxRawEntered());
}

void TLogCalibPanel::SyncCalibPlus() {
    // The blocker keeps toggled quiet while the box follows the model; clicked does not fire for
    // setChecked anyway.
    const QSignalBlocker block(cbShiftZero);
    cbShiftZero->setChecked(fModel.CalibPlus());
}

// The overwrite callback captures this; clearing it keeps the model, which may outlive the panel,
// from calling into a destroyed panel.
TLogCalibPanel::~TLogCalibPanel() {
    fModel.Events.ConfirmOverwrite = nullptr;
}

// Each call starts from the panel's palette, so a box that is no longer entered returns to the
// normal base colour. The "entered" property exposes the same state on the box.
void TLogCalibPanel::PaintRawBox(QLineEdit* box, bool entered) {
    QPalette pal = palette();
    if (entered) pal.setColor(QPalette::Base, kEnteredColor);
    box->setPalette(pal);
    box->setProperty("entered", entered);
}

// The tree view's folder is preferred to the data folder. With neither set there is nothing to
// calibrate, and no signal is sent.
void TLogCalibPanel::CalibrateDirectory() {
    const std::string folder =
        !fModel.TreeFolder().empty() ? fModel.TreeFolder() : fModel.DataFolder();
    if (folder.empty()) return;
    try {
        fModel.CalibrateDirectory(folder);
    } catch (const std::exception& e) {
        Error(QString::fromStdString(e.what()));
    }
    // Counts are re-read and both signals sent whether or not the model threw.
    SyncRawCounts();
    emit recalculated();
    emit filesWritten();
}

void TLogCalibPanel::FixTime() {
    const std::string folder =
        !fModel.TreeFolder().empty() ? fModel.TreeFolder() : fModel.DataFolder();
    QString caption = Tr("Export into: %s");
    caption.replace(QStringLiteral("%s"), QString::fromStdString(folder));
    // Without an AskYesNo, or on no, nothing is converted. The caption names the folder the
    // converted files go to.
    if (!AskYesNo ||
        !AskYesNo(caption, Tr("This function convert time data into time format from options "
                              "panel")))
        return;
    try {
        // The "Convert folder" box is handed to the model, which decides whether one file or the
        // whole folder is converted.
        fModel.FixTime(cbConvertFolder->isChecked());
    } catch (const std::exception& e) {
        Error(QString::fromStdString(e.what()));
    }
    SyncRawCounts();
    emit recalculated();
    emit filesWritten();
}

// A cancelled dialog, or no AskCommandLog at all, imports nothing.
void TLogCalibPanel::LoadCommand() {
    const QString file = AskCommandLog ? AskCommandLog() : QString();
    if (!file.isEmpty()) ImportCommandLog(file);
}

void TLogCalibPanel::ImportCommandLog(const QString& file) {
    // The list of an earlier import is cleared and hidden first, so a failed import shows no old
    // lines.
    lbMessages->clear();
    lbMessages->setVisible(false);
    try {
        fModel.ImportCommandLog(file.toStdString());
    } catch (const std::exception& e) {
        Error(QString::fromStdString(e.what()));
        emit filesWritten(); // a serial's data may have been saved before the fault
        return;
    }
    const auto& lines = fModel.ImportMessages();
    QStringList items;
    items.reserve(static_cast<qsizetype>(lines.size()));
    for (const auto& l : lines)
        items << QString::fromStdString(l);
    lbMessages->addItems(items);
    // The list appears only when the model reported lines for this import.
    lbMessages->setVisible(!items.isEmpty());
    emit filesWritten();
}

} // namespace nuvar
