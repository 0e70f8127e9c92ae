/*
 * Helpers shared by the tabs: the version text built from the NUVAR_VERSION macros, and factories
 * for a bold, selectable value label and a named check box, each created under the given parent.
 */
#include "app/tab_common.h"

#include <QCheckBox>
#include <QLabel>

namespace nuvar {

QString AppVersion() {
    // With the header's fallback macros this yields "0.1".
    return QStringLiteral("%1.%2").arg(NUVAR_VERSION_MAJOR).arg(NUVAR_VERSION_MINOR);
}

QLabel* ValueLabel(QWidget* parent, const char* name, int pointSize) {
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    QFont f = l->font();
    f.setPointSize(pointSize);
    f.setBold(true);
    l->setFont(f);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

QCheckBox* NamedCheck(QWidget* parent, const char* name) {
    auto* c = new QCheckBox(parent);
    c->setObjectName(QString::fromLatin1(name));
    return c;
}

} // namespace nuvar
