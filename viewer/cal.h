// TCal: the date range of the graph ("From", "To", month box, "<-", "->"), kept consistent and
// announced to the controls through its notifications.
#pragma once

#include "core/types.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace nuvar {

struct ECalendarException : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class TCal {
public:
    using TNotify = std::function<void(TCal&)>;
    TNotify OnFrom, OnTo, OnMonth, OnChange, OnCube;

    // The month of now.
    TCal();
    explicit TCal(TDateTime present);

    TDateTime dFrom() const { return fFrom; }
    TDateTime dTo() const { return fTo; }
    uint16_t Month() const { return fMonth; }
    std::string foFrom() const;
    std::string foTo() const;

    void SetPresent(TDateTime day);
    void SetFromTo(TDateTime from, TDateTime to);
    void NextMonth();
    void PrevMonth();
    // Throws ECalendarException "Month %d not in the range" outside 1..12.
    void SetMonth(int m);
    void SetdFrom(TDateTime v);
    void SetdTo(TDateTime v);

private:
    void Notify(const TNotify& n);
    void MonthRule();
    void WholeMonth(int year, int month, double endFraction);

    TDateTime fFrom = 0;
    TDateTime fTo = 0;
    uint16_t fMonth = 0;
};

} // namespace nuvar
