#include "app/version_window.h"

#include "app/app_text.h"

#include <QFile>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace nuvar {

TfVersion::TfVersion(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("fVersion"));
    auto* v = new QVBoxLayout(this);
    fHtml = new QTextBrowser(this);
    // A notice from the update server must not open links or load anything by itself.
    fHtml->setOpenLinks(false);
    fHtml->setOpenExternalLinks(false);
    v->addWidget(fHtml, 1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    btnOK = new QPushButton(this);
    row->addWidget(btnOK);
    v->addLayout(row);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    Retranslate();
    resize(560, 420);
}

void TfVersion::Retranslate() {
    setWindowTitle(Tr("Version info"));
    btnOK->setText(Tr("OK"));
}

void TfVersion::SetInfo(const QString& fileName) {
    fHtml->clear();
    QFile f(fileName);
    if (!f.exists() || !f.open(QIODevice::ReadOnly)) return;
    // Notices are small; a huge file is cut rather than freezing the window.
    constexpr qint64 kMaxBytes = 4 * 1024 * 1024;
    const QByteArray text = f.read(kMaxBytes);
    fHtml->setHtml(QString::fromUtf8(text));
}

QString TfVersion::Html() const {
    return fHtml->toHtml();
}

} // namespace nuvar
