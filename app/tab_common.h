// Small pieces the main window and its tabs share.
#pragma once

#include <QString>

class QCheckBox;
class QLabel;
class QWidget;

#ifndef NUVAR_VERSION_MAJOR
#define NUVAR_VERSION_MAJOR 0
#define NUVAR_VERSION_MINOR 1
#endif

namespace nuvar {

// The program's version, "major.minor".
QString AppVersion();

// A bold, selectable label for a value the technician reads off.
QLabel* ValueLabel(QWidget* parent, const char* name, int pointSize = 13);

// A check box with its object name.
QCheckBox* NamedCheck(QWidget* parent, const char* name);

} // namespace nuvar
