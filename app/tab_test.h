// The hidden test tab: a field value or a sheet's data line typed in and shown decoded.
#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;

namespace nuvar {

class TTextRegistry;

class TTabTest : public QWidget {
    Q_OBJECT
public:
    explicit TTabTest(TTextRegistry& texts, QWidget* parent = nullptr);

    QLineEdit *edTest = nullptr, *edSheet = nullptr;
    QLabel *labTest = nullptr, *labSheet = nullptr;

private:
    void TestClicked();
    void SheetClicked();
};

} // namespace nuvar
