/*
 * Formats, sorts and exports the rows of the measurement table. PlainRow builds a row from a
 * measurement, and TableCellText and RowFileLine turn rows into cell and file text. TTableColumns
 * sets column visibility from the logger kind and the view. TTableSort with SortedTableOrder gives
 * a display order without moving rows. RowFileText writes a whole table through FormatInSlices,
 * which splits large counts over threads and joins their texts in order.
 */
#include "viewer/table.h"

#include "core/datetime.h"
#include "core/format.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <thread>

namespace nuvar {

// Decimals 0 to 6 use the scale table; other values use pow. A negative count rounds to tens and
// beyond: RoundTo(1234, -1) gives 1230, and RoundTo(-1.5, 0) gives -2.
double RoundTo(double v, int decimals) {
    static constexpr double kScale[] = {1, 10, 100, 1000, 1e4, 1e5, 1e6};
    const double scale =
        decimals >= 0 && decimals <= 6 ? kScale[decimals] : std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

// Temperatures are rounded to two decimals here, so cells, sorting and export all see the rounded
// values. vol and volPlus keep their uncalibrated defaults.
RTableRow PlainRow(const TMereni& m, int32_t index) {
    RTableRow r;
    r.index = index;
    r.errFlag = m.ErFlag;
    r.dateTime = m.dateTime;
    r.hum = m.hum;
    r.t1 = RoundTo(m.t1, 2);
    r.t2 = RoundTo(m.t2, 2);
    r.t3 = RoundTo(m.t3, 2);
    r.gtm = m.gtm;
    return r;
}

TDateMark DateMarkOf(const RTableRow& row) {
    if (row.dateTime < 1) return TDateMark::dmNoDate;
    if (row.dateTime < 37622) return TDateMark::dmTooEarly; // before 2003-01-01
    return TDateMark::dmNone;
}

TDateTime UtcToLocal(TDateTime utc) {
    // A value too large or NaN (which fails the comparison) is returned unchanged, as is a moment
    // localtime_r cannot convert. tm_gmtoff is the offset in seconds at that moment and is added
    // as a day fraction: 3600 gives 1/24.
    const double secs = std::floor((utc - 25569.0) * 86400.0 + 0.5);
    if (!(std::fabs(secs) < 1e15)) return utc;
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm local{};
    if (!localtime_r(&t, &local)) return utc;
    return utc + static_cast<double>(local.tm_gmtoff) / 86400.0;
}

namespace {
std::string Percent(double v, char sep) {
    // Values under 0.001 print as an empty cell, including the -1 and -2 of an uncalibrated row.
    return v < 0.001 ? std::string() : FormatFixed(v, 1, sep);
}
} // namespace

std::string TableCellText(const RTableRow& row, TTableColumn column, const TCellFormat& fmt) {
    const char sep = fmt.DecimalSeparator;
    switch (column) {
    case tcPkey:
        return std::to_string(row.index);
    case tcDatetime:
        return FormatDateTime(fmt.DateTimeFormat,
                              fmt.ShowLocalTime ? UtcToLocal(row.dateTime) : row.dateTime);
    case tcGtm:
        return FormatGeneral(row.gtm, sep);
    case tcHu:
        return std::to_string(row.hum);
    case tcT1:
        return FormatFixed(row.t1, 3, sep);
    case tcT2:
        return FormatFixed(row.t2, 3, sep);
    case tcT3:
        return FormatFixed(row.t3, 3, sep);
    case tcVol:
        return Percent(row.vol, sep);
    case tcVolPlus:
        return Percent(row.volPlus, sep);
    case tcMT1:
        return FormatFixed(row.mT1, 3, sep);
    case tcMT2:
        return FormatFixed(row.mT2, 3, sep);
    case tcMT3:
        return FormatFixed(row.mT3, 3, sep);
    case tcMHum:
        return Percent(row.mHum, sep);
    case tcMErr:
        return std::to_string(row.errFlag);
    }
    return {};
}

namespace {
bool HasMoisture(TDeviceType k) {
    return k == dNuvar3 || k == dNuvar4 || k == dAD;
}
bool HasThreeTemps(TDeviceType k) {
    return k == dNuvar3 || k == dNuvar4;
}
} // namespace

// Shows exactly one of vol and vol+ by the calibration choice, hides both for kinds without
// moisture, and shows t2 and t3 only for three-temperature kinds.
void TTableColumns::UpdateTableColumns(TDeviceType kind, bool calibPlus) {
    auto set = [&](TTableColumn c, bool v) { visible[static_cast<size_t>(c)] = v; };
    set(tcVol, !calibPlus);
    set(tcVolPlus, calibPlus);
    set(tcT2, false);
    set(tcT3, false);
    if (!HasMoisture(kind)) {
        set(tcVol, false);
        set(tcVolPlus, false);
    }
    if (HasThreeTemps(kind)) {
        set(tcT2, true);
        set(tcT3, true);
    }
}

// Average columns are hidden first. With statistics on, mT1 always shows and mHum shows for
// moisture kinds. For three-temperature kinds, t2 and t3 are shown together with mT2 and mT3.
void TTableColumns::UpdateStatColumns(TDeviceType kind, bool statistics) {
    auto set = [&](TTableColumn c, bool v) { visible[static_cast<size_t>(c)] = v; };
    for (auto c : {tcMT1, tcMT2, tcMT3, tcMHum})
        set(c, false);
    if (!statistics) return;
    set(tcMT1, true);
    if (HasMoisture(kind)) set(tcMHum, true);
    if (HasThreeTemps(kind))
        for (auto c : {tcT2, tcT3, tcMT2, tcMT3})
            set(c, true);
}

int CompareTableRows(const RTableRow& a, const RTableRow& b, TTableColumn column) {
    // Uses only <. When either value is NaN, neither test holds, so the rows compare equal.
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (column) {
    case tcPkey:
        return cmp(a.index, b.index);
    case tcDatetime:
        return cmp(a.dateTime, b.dateTime);
    case tcHu:
        return cmp(a.hum, b.hum);
    case tcT1:
        return cmp(a.t1, b.t1);
    case tcT2:
        return cmp(a.t2, b.t2);
    case tcT3:
        return cmp(a.t3, b.t3);
    case tcVol:
        return cmp(a.vol, b.vol);
    case tcVolPlus:
        return cmp(a.volPlus, b.volPlus);
    case tcMErr:
        return cmp(a.errFlag, b.errFlag);
    // tcGtm and the average columns land here: sorting by them leaves the order unchanged.
    default:
        return 0;
    }
}

// For example, clicking column 4 twice gives descending, then ascending; clicking 5 next gives
// descending on 5; clicking -1 gives unsorted.
void TTableSort::Click(int clicked) {
    if (clicked < 0 || clicked >= static_cast<int>(kTableColumnCount)) {
        column = -1;
        descending = true;
    } else if (clicked == column) {
        descending = !descending;
    } else {
        column = clicked;
        descending = true;
    }
}

std::vector<size_t> SortedTableOrder(const std::vector<RTableRow>& rows, const TTableSort& sort) {
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    if (sort.column < 0) return order;
    const auto col = static_cast<TTableColumn>(sort.column);
    // stable_sort keeps equal rows in their original order in both directions, because descending
    // flips the comparison instead of reversing the result.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        const int c = CompareTableRows(rows[x], rows[y], col);
        return sort.descending ? c > 0 : c < 0;
    });
    return order;
}

std::string RowFileLine(const RTableRow& row, bool isAverage, bool calibPlus,
                        const std::string& dateTimeFormat, char sep) {
    // Field order: index, date, t1, t2, t3, hum, then the four averages or the chosen vol, then
    // reserved.
    std::string line = std::to_string(row.index);
    auto add = [&](const std::string& field) {
        line += ';';
        line += field;
    };
    add(FormatDateTime(dateTimeFormat, row.dateTime));
    add(FormatGeneral(row.t1, sep));
    add(FormatGeneral(row.t2, sep));
    add(FormatGeneral(row.t3, sep));
    add(std::to_string(row.hum));
    if (isAverage) {
        add(FormatGeneral(row.mT1, sep));
        add(FormatGeneral(row.mT2, sep));
        add(FormatGeneral(row.mT3, sep));
        add(FormatGeneral(row.mHum, sep));
    } else {
        add(Percent(calibPlus ? row.volPlus : row.vol, sep));
    }
    add(std::to_string(row.reserved));
    return line;
}

std::string RowFileText(const std::vector<RTableRow>& rows, bool isAverage, bool calibPlus,
                        const std::string& dateTimeFormat, char sep, std::string_view eol) {
    auto format = [&](size_t from, size_t to) {
        std::string text;
        if (from == to) return text;
        // Lines of one table differ little in length: room for all spares the copies of a
        // growing text.
        const size_t first =
            RowFileLine(rows[from], isAverage, calibPlus, dateTimeFormat, sep).size();
        // Estimates the size from the first line plus an eighth and 256 spare. For 1000 lines of
        // 60 characters with a 2-character eol: 62 * 1000 * 9 / 8 + 256 = 70006.
        text.reserve((to - from) * (first + eol.size()) * 9 / 8 + 256);
        for (size_t i = from; i < to; ++i) {
            text += RowFileLine(rows[i], isAverage, calibPlus, dateTimeFormat, sep);
            text += eol;
        }
        return text;
    };
    // The slice index is not needed here; each slice formats its own row range.
    return FormatInSlices(rows.size(),
                          [&](size_t, size_t from, size_t to) { return format(from, to); });
}

std::string
FormatInSlices(size_t count,
               const std::function<std::string(size_t slice, size_t from, size_t to)>& format) {
    constexpr size_t kRowsPerThread = 16384;
    // hardware_concurrency may return 0, hence the max with 1. For example, 40000 items give 2
    // threads, and fewer than 32768 items give a single call on the calling thread.
    const size_t threads = std::min<size_t>(
        {std::max(1u, std::thread::hardware_concurrency()), 8, count / kRowsPerThread});
    if (threads <= 1) return format(0, 0, count);
    std::vector<std::string> parts(threads);
    // A failure of a slice (no memory) comes out here, not as the end of the process.
    std::vector<std::exception_ptr> failed(threads);
    {
        std::vector<std::jthread> workers;
        // The step rounds up so the slices cover every item. For 50000 items on 3 threads the step
        // is 16667, and the slices are 0–16667, 16667–33334 and 33334–50000.
        const size_t step = (count + threads - 1) / threads;
        auto slice = [&](size_t t) {
            try {
                parts[t] = format(t, std::min(count, t * step), std::min(count, (t + 1) * step));
            } catch (...) {
                failed[t] = std::current_exception();
            }
        };
        for (size_t t = 1; t < threads; ++t)
            workers.emplace_back(slice, t);
        // Slice 0 runs on the calling thread while the workers run. Leaving the block joins every
        // jthread before parts or failed are read.
        slice(0);
    }
    // The first failure in slice order is rethrown; failures in other slices are dropped.
    for (const auto& e : failed)
        if (e) std::rethrow_exception(e);
    std::string text = std::move(parts[0]);
    size_t size = text.size();
    for (size_t t = 1; t < threads; ++t)
        size += parts[t].size();
    text.reserve(size);
    for (size_t t = 1; t < threads; ++t) {
        text += parts[t];
        // Each part's buffer is released right after it is appended, so the parts and the joined
        // text are not all held at once.
        std::string().swap(parts[t]);
    }
    return text;
}

} // namespace nuvar
