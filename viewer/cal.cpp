/*
 * TCal keeps one date range (fFrom to fTo) and the month it covers (fMonth, 0 when the range spans
 * more than a month). Every public setter first adjusts these three fields so they agree, then
 * fires the matching std::function callbacks in a fixed order through Notify, which skips unset
 * ones. SetPresent builds a whole month around a day and passes it to SetFromTo. NextMonth,
 * PrevMonth and SetMonth replace the range through WholeMonth. SetdFrom and SetdTo move one end,
 * pull the other end along when they would cross, and recompute the month with MonthRule.
 */
#include "viewer/cal.h"

#include "core/datetime.h"

#include <cmath>

namespace nuvar {

namespace {
int DaysIn(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Gregorian leap rule: 1900 gives 28 days for February, 2000 gives 29. month must be 1..12, or
    // kDays is indexed out of range.
    return month == 2 && leap ? 29 : kDays[month - 1];
}

TDateTime DayOf(int year, int month, int day) {
    TDateTime d = 0;
    // The success flag of TryEncodeDate is not checked; d starts at 0 and the caller gets whatever
    // TryEncodeDate left in it.
    TryEncodeDate(year, month, day, d);
    return d;
}
} // namespace

TCal::TCal() : TCal(NowLocal()) {}

TCal::TCal(TDateTime present) {
    SetPresent(present);
}

std::string TCal::foFrom() const {
    return FormatDateTime("yyyy.mm.dd hh:nn:ss", fFrom);
}

std::string TCal::foTo() const {
    return FormatDateTime("yyyy.mm.dd hh:nn:ss", fTo);
}

void TCal::Notify(const TNotify& n) {
    if (n) n(*this);
}

void TCal::SetPresent(TDateTime day) {
    const TDateParts p = DecodeDateTime(day);
    if (p.year < 1) throw ECalendarException("Cannot select from<to");
    // From is just after the first day's midnight and to is late on the last day. For February
    // 2024 that is 1 Feb +0.000001 to 29 Feb +0.9999.
    const TDateTime from = DayOf(p.year, p.month, 1) + 0.000001;
    const TDateTime to = DayOf(p.year, p.month, DaysIn(p.year, p.month)) + 0.9999;
    fMonth = static_cast<uint16_t>(p.month);
    if (from > to) throw ECalendarException("Cannot select from<to");
    SetFromTo(from, to);
}

void TCal::SetFromTo(TDateTime from, TDateTime to) {
    fFrom = from;
    fTo = to;
    // Order is OnFrom, OnTo, then OnMonth only when both ends fall in the same year and month,
    // then OnChange and OnCube; a range across months leaves fMonth as it was.
    Notify(OnFrom);
    Notify(OnTo);
    const TDateParts a = DecodeDateTime(from), b = DecodeDateTime(to);
    if (a.year == b.year && a.month == b.month) {
        fMonth = static_cast<uint16_t>(a.month);
        Notify(OnMonth);
    }
    Notify(OnChange);
    Notify(OnCube);
}

// Sets the fields only and notifies nobody; each caller fires its own callbacks afterwards.
void TCal::WholeMonth(int year, int month, double endFraction) {
    fFrom = DayOf(year, month, 1);
    fTo = DayOf(year, month, DaysIn(year, month)) + endFraction;
    fMonth = static_cast<uint16_t>(month);
}

void TCal::NextMonth() {
    const TDateParts p = DecodeDateTime(fFrom);
    int year = p.year, month = p.month + 1;
    if (month > 12) month = 1, ++year;
    // December rolls over to January of the next year; past year 9999 the call does nothing.
    if (year > 9999) return;
    WholeMonth(year, month, 0.99999);
    Notify(OnMonth);
    Notify(OnFrom);
    Notify(OnTo);
    Notify(OnChange);
}

void TCal::PrevMonth() {
    const TDateParts p = DecodeDateTime(fFrom);
    int year = p.year, month = p.month - 1;
    if (month < 1) month = 12, --year;
    if (year < 1) return;
    WholeMonth(year, month, 0.99999);
    Notify(OnMonth);
    Notify(OnFrom);
    Notify(OnTo);
    Notify(OnChange);
}

void TCal::SetMonth(int m) {
    if (m < 1 || m > 12)
        throw ECalendarException("Month " + std::to_string(m) + " not in the range");
    WholeMonth(DecodeDateTime(fFrom).year, m, 0.99999);
    Notify(OnFrom);
    Notify(OnTo);
    Notify(OnChange);
}

void TCal::MonthRule() {
    // n is the count of whole days between the ends. Example: 15 Jan to 20 Feb gives 36 > 31, so
    // fMonth is 0; 1 Jan to 31 Jan gives 30, so fMonth is 1.
    const double n = std::trunc(fTo + 0.000001) - std::trunc(fFrom + 0.000001);
    const TDateParts p = DecodeDateTime(fFrom);
    if (p.year < 1) {
        fMonth = 0;
        return;
    }
    fMonth = n > DaysIn(p.year, p.month) ? uint16_t{0} : static_cast<uint16_t>(p.month);
}

void TCal::SetdFrom(TDateTime v) {
    fFrom = v;
    // A from past the current to pulls to onto the same day at 0.998.
    if (v > fTo) fTo = std::trunc(v) + 0.998;
    MonthRule();
    Notify(OnTo);
    Notify(OnMonth);
    Notify(OnChange);
}

void TCal::SetdTo(TDateTime v) {
    fTo = v;
    // A to before the current from pulls from back to the start of to's day.
    if (v < fFrom) fFrom = std::trunc(v);
    MonthRule();
    Notify(OnFrom);
    Notify(OnMonth);
    Notify(OnChange);
}

} // namespace nuvar
