/*
 * Keeps the download history as a CSV text file and compares each download with the earlier ones.
 * HistoryHeader and HistoryLine write lines that ParseHistoryLine reads back through SplitCsv and
 * the small field parsers. ReadHistory collects the good lines and names the bad ones, and
 * AppendHistory adds one line under a file lock. CompareDownloads measures records and clock
 * between two entries, and CompareWithHistory picks which earlier entries to use. RecordDownload
 * reads the file before it appends, and DayReport compares each entry only with those before it in
 * the file.
 */
#include "engine/history.h"

#include "core/datetime.h"
#include "core/format.h"
#include "engine/engine_format.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace nuvar {

namespace {

constexpr double kUnixEpochDay = 25569.0; // 1970-01-01 as a day number
constexpr const char* kColumns[] = {
    "download_time",   "serial",     "kind",     "firmware",           "records",   "first_record",
    "last_record",     "interval_s", "complete", "clock_difference_s", "clock_set", "battery_pct",
    "memory_used_pct", "changes",    "data_file"};
// HistoryLine and ParseHistoryLine use fields by position, so their order must match kColumns;
// ParseHistoryLine refuses any line whose field count differs from kColumnCount (15).
constexpr size_t kColumnCount = std::size(kColumns);
// Changes are one field; this joins them (a change text has no "|").
constexpr const char* kChangeJoin = " | ";

// Only fields holding a comma or a double quote are quoted, with each quote doubled, so a"b
// becomes "a""b"; plain text goes out as it is, which keeps quotes out of SplitCsv's unquoted
// path.
std::string Quoted(const std::string& field) {
    // Line breaks would split the line: a field is one line, whatever it holds.
    std::string clean = field;
    std::replace(clean.begin(), clean.end(), '\r', ' ');
    std::replace(clean.begin(), clean.end(), '\n', ' ');
    if (clean.find_first_of(",\"") == std::string::npos) return clean;
    std::string out = "\"";
    for (char c : clean) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// RFC 4180 fields of one line; false on a stray quote.
bool SplitCsv(const std::string& line, std::vector<std::string>& fields) {
    fields.clear();
    std::string cur;
    size_t i = 0;
    // Each pass reads one field. A quoted field must close with a quote followed by a comma or the
    // line's end, and an unquoted field may hold no quote. An empty line gives one empty field,
    // and a trailing comma adds one more, so "a," splits into "a" and "".
    while (true) {
        cur.clear();
        if (i < line.size() && line[i] == '"') {
            ++i;
            while (true) {
                if (i >= line.size()) return false; // unclosed quote
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        cur += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                cur += line[i++];
            }
            if (i < line.size() && line[i] != ',') return false;
        } else {
            while (i < line.size() && line[i] != ',') {
                if (line[i] == '"') return false;
                cur += line[i++];
            }
        }
        fields.push_back(cur);
        if (i >= line.size()) return true;
        ++i; // the comma
    }
}

std::string Number(double v, int decimals) {
    return Fmt("%.*f", decimals, v);
}

bool ParseNumber(const std::string& text, double& out) {
    if (text.empty()) return false;
    const char* b = text.data();
    const char* e = b + text.size();
    const auto r = std::from_chars(b, e, out);
    // The whole text must be the number and it must be finite, so "1.5x", "inf" and "nan" are
    // refused; from_chars also takes no leading "+".
    return r.ec == std::errc() && r.ptr == e && std::isfinite(out);
}

bool ParseYesNo(const std::string& text, bool& out) {
    if (text == "yes") return out = true, true;
    if (text == "no") return out = false, true;
    return false;
}

// An optional time: empty is 0.
bool ParseTimeField(const std::string& text, TDateTime& out) {
    out = 0;
    return text.empty() || ParseIsoUtc(text, out);
}

// An optional whole number 0..100: empty is -1.
bool ParsePercent(const std::string& text, int& out) {
    out = -1;
    if (text.empty()) return true;
    return TryParseInt(text, out) && out >= 0 && out <= 100;
}

// "+1.2 s/day", and never "-0.0".
std::string DriftText(double perDay) {
    // Rounding to a tenth and then adding 0.0 turns a negative zero positive: -0.04 rounds to -0.0
    // and prints as "+0.0 s/day".
    return Fmt("%+.1f s/day", std::round(perDay * 10) / 10 + 0.0);
}

int64_t Seconds(TDateTime a) {
    // TDateTime counts days, so rounding to whole seconds keeps records that are 900 s apart at a
    // step of exactly 900, despite floating-point error in the day fractions.
    return std::llround(a * 86400.0);
}

} // namespace

// ---- records of a download ---------------------------------------------------------------

void TRecordSpan::Add(TDateTime t) {
    // The negated test also drops NaN; times before day 1 are not counted as records, since 0
    // stands for no time elsewhere in the history.
    if (!(t >= 1.0) || !std::isfinite(t)) return;
    if (fFirst == 0) fFirst = t;
    fLast = t;
    if (fPrev != 0) {
        // At most 64 distinct steps are kept. Once the map is full, only steps already seen are
        // counted, so scattered odd steps cannot grow it without bound.
        const int64_t step = Seconds(t) - Seconds(fPrev);
        // Only forward steps say something about the rhythm; a clock set jumps.
        if (step > 0 && (fSteps.size() < 64 || fSteps.contains(step))) ++fSteps[step];
    }
    // fPrev moves after a backward step too, so after a clock set the next step is measured from
    // the new time and the jump itself is never counted.
    fPrev = t;
}

double TRecordSpan::IntervalSeconds() const {
    int64_t best = 0, count = 0;
    // The most frequent step wins. On a tie the smaller step wins, because the map runs in
    // ascending order and only a strictly larger count replaces the best: {900: 10, 1800: 2} gives
    // 900 s, and no steps give 0.
    for (const auto& [step, n] : fSteps)
        if (n > count) best = step, count = n;
    return static_cast<double>(best);
}

// ---- the file ------------------------------------------------------------------------------

std::string HistoryHeader() {
    std::string h;
    for (size_t i = 0; i < kColumnCount; ++i)
        h += (i ? "," : "") + std::string(kColumns[i]);
    return h + "\r\n";
}

std::string HistoryLine(const THistoryEntry& e) {
    std::string changes;
    // ParseHistoryLine splits the field on the same " | ", so a change whose text held " | " would
    // read back as two changes.
    for (const auto& c : e.changes)
        changes += (changes.empty() ? "" : kChangeJoin) + c;
    // Optional values (interval 0, no clock difference, battery or memory -1) become empty fields,
    // which ParseHistoryLine reads back as the same defaults. The interval is written with 0
    // decimals and the clock difference with 1, so 899.6 s is stored as 900.
    const std::vector<std::string> f = {
        IsoUtc(e.when),
        e.serial,
        e.kind,
        e.firmware,
        std::to_string(e.records),
        IsoUtc(e.firstRecord),
        IsoUtc(e.lastRecord),
        e.intervalSeconds > 0 ? Number(e.intervalSeconds, 0) : std::string(),
        e.complete ? "yes" : "no",
        e.clockDifference ? Number(*e.clockDifference, 1) : std::string(),
        e.clockSet ? "yes" : "no",
        e.battery >= 0 ? std::to_string(e.battery) : std::string(),
        e.memoryUsed >= 0 ? std::to_string(e.memoryUsed) : std::string(),
        changes,
        e.dataFile};
    std::string line;
    for (size_t i = 0; i < f.size(); ++i)
        line += (i ? "," : "") + Quoted(f[i]);
    return line + "\r\n";
}

std::optional<THistoryEntry> ParseHistoryLine(const std::string& line, std::string& why) {
    std::vector<std::string> f;
    if (!SplitCsv(line, f)) {
        why = "a quote out of place";
        return std::nullopt;
    }
    // A line with another column layout stops here and names its count, e.g. "14 fields instead of
    // 15".
    if (f.size() != kColumnCount) {
        why = Fmt("%zu fields instead of %zu", f.size(), kColumnCount);
        return std::nullopt;
    }
    THistoryEntry e;
    double interval = 0, diff = 0;
    const auto bad = [&](const char* column) {
        why = std::string("no valid ") + column;
        return std::nullopt;
    };
    if (!ParseIsoUtc(f[0], e.when)) return bad("download time");
    e.serial = f[1];
    if (e.serial.empty()) return bad("serial");
    e.kind = f[2];
    e.firmware = f[3];
    if (!TryParseInt(f[4], e.records) || e.records < 0) return bad("record count");
    if (!ParseTimeField(f[5], e.firstRecord)) return bad("first record time");
    if (!ParseTimeField(f[6], e.lastRecord)) return bad("last record time");
    // An empty interval stays 0 (unknown); a negative one is refused.
    if (!f[7].empty() && (!ParseNumber(f[7], interval) || interval < 0)) return bad("interval");
    e.intervalSeconds = interval;
    if (!ParseYesNo(f[8], e.complete)) return bad("complete (yes/no)");
    if (!f[9].empty()) {
        if (!ParseNumber(f[9], diff)) return bad("clock difference");
        e.clockDifference = diff;
    }
    if (!ParseYesNo(f[10], e.clockSet)) return bad("clock set (yes/no)");
    if (!ParsePercent(f[11], e.battery)) return bad("battery");
    if (!ParsePercent(f[12], e.memoryUsed)) return bad("memory used");
    // "a | b" gives the changes "a" and "b"; an empty field gives no changes at all.
    for (size_t p = 0; !f[13].empty();) {
        const size_t q = f[13].find(kChangeJoin, p);
        e.changes.push_back(f[13].substr(p, q == std::string::npos ? std::string::npos : q - p));
        if (q == std::string::npos) break;
        p = q + std::strlen(kChangeJoin);
    }
    e.dataFile = f[14];
    return e;
}

THistoryRead ReadHistory(const std::string& path) {
    THistoryRead r;
    std::ifstream in(path, std::ios::binary);
    if (!in) return r;
    // The header is taken without its CR LF so it can be compared with lines whose CR was already
    // stripped.
    const std::string header = HistoryHeader().substr(0, HistoryHeader().size() - 2);
    std::string line;
    // n counts every physical line from 1, blank and header lines included, so the number in
    // skipped is the line number an editor shows.
    for (size_t n = 1; std::getline(in, line); ++n) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A header line is skipped wherever it stands, not only at the top.
        if (line.empty() || line == header) continue;
        std::string why;
        if (auto e = ParseHistoryLine(line, why))
            r.entries.push_back(std::move(*e));
        else
            r.skipped.push_back(Fmt("line %zu: %s", n, why.c_str()));
    }
    return r;
}

void AppendHistory(const std::string& path, const THistoryEntry& e) {
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("Cannot open " + path + ": " + std::strerror(errno));
    // Several nuvar processes may share a save folder: one header, no line cut by another.
    ::flock(fd, LOCK_EX);
    std::string text;
    struct stat st {};
    // The size is read only once the lock is held, so when two processes start a new file only the
    // first writes the header. The lock ends with the close at the end.
    if (::fstat(fd, &st) == 0 && st.st_size == 0) {
        text = HistoryHeader();
    } else {
        // A line broken off by a crash stays a damaged line of its own, not the start of ours.
        char last = '\n';
        // The file's last byte is checked; if it is no line feed, "\r\n" goes first so that the
        // unfinished line ends there.
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text = "\r\n";
    }
    text += HistoryLine(e);
    // One write: an append never lands inside another one's line.
    size_t done = 0;
    // write may take only part of the text or be interrupted. The loop retries on EINTR, resumes
    // where the last call stopped, and closes the file before throwing.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string err = std::strerror(errno);
            ::close(fd);
            throw std::runtime_error("Cannot write " + path + ": " + err);
        }
        done += static_cast<size_t>(n);
    }
    ::fsync(fd);
    // A failing close throws as well, so the caller sees the append as failed.
    if (::close(fd) != 0) throw std::runtime_error("Cannot write " + path);
}

std::string HistoryFile(const std::string& saveFolder) {
    std::string f = saveFolder;
    // An empty folder gives the bare file name; "data" and "data/" both give
    // "data/nuvar-history.csv".
    if (!f.empty() && f.back() != '/') f += '/';
    return f + kHistoryFileName;
}

// ---- comparison ----------------------------------------------------------------------------

const THistoryEntry* PreviousDownload(const std::vector<THistoryEntry>& entries,
                                      const std::string& serial, size_t before) {
    // The loop counts down from before-1 to 0, so with before 0 or an empty list its body never
    // runs and nullptr comes back. min keeps a too-large before inside the vector.
    for (size_t i = std::min(before, entries.size()); i-- > 0;)
        if (entries[i].serial == serial) return &entries[i];
    return nullptr;
}

THistoryComparison CompareDownloads(const THistoryEntry* previous, const THistoryEntry& now) {
    THistoryComparison c;
    if (!previous) {
        c.noDriftWhy = "first download of this logger";
        return c;
    }
    c.previousWhen = previous->when;

    // Records: from the previous file's last record to this file's first.
    if (previous->lastRecord == 0 || now.firstRecord == 0) {
        c.continuity = TContinuity::Unknown;
    } else {
        // This download's rhythm is preferred. The previous one is used when this download gave
        // none, as with a single record.
        const double interval =
            now.intervalSeconds > 0 ? now.intervalSeconds : previous->intervalSeconds;
        const double step =
            static_cast<double>(Seconds(now.firstRecord) - Seconds(previous->lastRecord));
        if (interval <= 0) {
            // No rhythm to count in: only the time says it.
            c.records = -1;
            // Without a rhythm, a step of 0 counts as an overlap; records is -1 and seconds is the
            // bare distance.
            c.continuity = step > 0 ? TContinuity::Gap : TContinuity::Overlap;
            c.seconds = std::fabs(step);
        } else if (step <= 0) {
            // The same record again counts as one repeated.
            c.continuity = TContinuity::Overlap;
            // With interval 900 s, previous last 10:00 and this first 9:45, the step of -900 gives
            // 1 + 1 = 2 repeated records (9:45 and 10:00) and 1800 s; a step of 0 gives 1 record.
            c.records = std::llround(-step / interval) + 1;
            c.seconds = static_cast<double>(c.records) * interval;
        } else {
            // With interval 900 s and previous last 10:00, a first record at 10:15 gives 1 - 1 = 0
            // missing (contiguous), and one at 11:00 gives 4 - 1 = 3 missing and 2700 s. A short
            // step of 400 s rounds to 0, gives -1, and max lifts it to 0.
            const int64_t missing = std::llround(step / interval) - 1;
            c.continuity = missing > 0 ? TContinuity::Gap : TContinuity::Contiguous;
            c.records = std::max<int64_t>(missing, 0);
            c.seconds = static_cast<double>(c.records) * interval;
        }
    }

    // Clock: what it gained since the last contact, where it was set right or left as found.
    const double days = now.when - previous->when;
    if (!now.clockDifference) {
        c.noDriftWhy = "the clock was not read";
    } else if (!previous->clockSet && !previous->clockDifference) {
        c.noDriftWhy = "the clock was not read last time";
    } else if (days < kMinDriftDays) {
        c.noDriftWhy = "less than a day since the last contact";
    } else {
        // A clock set last time counts as 0 from then on; otherwise the difference read then is
        // the start. Set then, +6.0 s now, 5 days later gives +1.2 s/day; read at -2.0 s then,
        // +4.0 s now, 3 days later gives +2.0 s/day.
        const double before = previous->clockSet ? 0.0 : *previous->clockDifference;
        c.driftPerDay = (*now.clockDifference - before) / days;
    }
    return c;
}

THistoryComparison CompareWithHistory(const std::vector<THistoryEntry>& entries, size_t before,
                                      const THistoryEntry& now) {
    const THistoryEntry* contact = PreviousDownload(entries, now.serial, before);
    THistoryComparison c = CompareDownloads(contact, now);
    // A further search is needed only when the last contact read no records and this download has
    // some; otherwise the plain comparison stands.
    if (!contact || contact->lastRecord != 0 || now.firstRecord == 0) return c;
    // A contact that read nothing new: the records go on from the last one that read some.
    for (size_t i = std::min(before, entries.size()); i-- > 0;) {
        if (entries[i].serial != now.serial || entries[i].lastRecord == 0) continue;
        const THistoryComparison r = CompareDownloads(&entries[i], now);
        c.continuity = r.continuity;
        c.records = r.records;
        c.seconds = r.seconds;
        break;
    }
    return c;
}

std::string SpanText(double seconds) {
    const int64_t s = std::llround(std::fabs(seconds));
    if (s < 60) return Fmt("%lld s", static_cast<long long>(s));
    // Minutes are rounded to the nearest: 89 s gives 1 min and 90 s gives 2 min.
    const int64_t min = (s + 30) / 60;
    if (min < 60) return Fmt("%lld min", static_cast<long long>(min));
    const int64_t h = min / 60, m = min % 60;
    // From 48 h on, days and hours are shown and the minutes dropped: 180000 s is 3000 min, or 50
    // h, shown as "2 days 2 h"; 7500 s gives "2 h 5 min".
    if (h < 48)
        return m ? Fmt("%lld h %lld min", static_cast<long long>(h), static_cast<long long>(m))
                 : Fmt("%lld h", static_cast<long long>(h));
    const int64_t d = h / 24, hh = h % 24;
    return hh ? Fmt("%lld days %lld h", static_cast<long long>(d), static_cast<long long>(hh))
              : Fmt("%lld days", static_cast<long long>(d));
}

std::string ContinuityName(TContinuity c) {
    switch (c) {
    case TContinuity::First:
        return "first";
    case TContinuity::Unknown:
        return "unknown";
    case TContinuity::Contiguous:
        return "contiguous";
    case TContinuity::Gap:
        return "gap";
    case TContinuity::Overlap:
        return "overlap";
    }
    // Reached only for a value outside the enum's five names.
    return "unknown";
}

std::string ContinuityText(const THistoryComparison& c) {
    const auto count = [&](const char* what) {
        // Without a rhythm (records -1) only the span is given, e.g. "gap of 45 min"; otherwise
        // "gap of 3 records (45 min)", with "record" for exactly one.
        if (c.records < 0) return std::string(what) + " of " + SpanText(c.seconds);
        return Fmt("%s of %lld record%s (%s)", what, static_cast<long long>(c.records),
                   c.records == 1 ? "" : "s", SpanText(c.seconds).c_str());
    };
    switch (c.continuity) {
    case TContinuity::First:
        return "first download of this logger";
    case TContinuity::Unknown:
        return "no record times to compare";
    case TContinuity::Contiguous:
        return "no gap";
    case TContinuity::Gap:
        return count("gap");
    case TContinuity::Overlap:
        return count("overlap");
    }
    return {};
}

std::string ComparisonText(const THistoryComparison& c) {
    if (c.continuity == TContinuity::First) return "First download of this logger";
    std::string t = "Since the last download: " + ContinuityText(c) + "; clock drift ";
    if (c.driftPerDay)
        t += DriftText(*c.driftPerDay);
    else
        t += "unknown (" + c.noDriftWhy + ")";
    return t;
}

THistoryNote RecordDownload(const std::string& historyFile, const THistoryEntry& e) {
    THistoryNote note;
    note.entry = e;
    note.file = historyFile;
    // The file is read before the line is appended, so the download is compared only with earlier
    // ones and never with itself.
    THistoryRead read = ReadHistory(historyFile);
    note.skipped = std::move(read.skipped);
    note.comparison = CompareWithHistory(read.entries, read.entries.size(), e);
    // A write failure is kept in note.error rather than thrown, so the caller still gets the
    // comparison and the skipped lines.
    try {
        AppendHistory(historyFile, e);
    } catch (const std::exception& ex) {
        note.error = ex.what();
    }
    return note;
}

// ---- the field day -------------------------------------------------------------------------

std::vector<TDayRow> DayReport(const std::vector<THistoryEntry>& entries, TDateTime day,
                               const std::function<TDateTime(TDateTime)>& toLocal) {
    std::vector<TDayRow> rows;
    for (size_t i = 0; i < entries.size(); ++i) {
        const THistoryEntry& e = entries[i];
        // Day numbers are compared after the move to local time, so a download just after local
        // midnight belongs to the new day even while UTC is still on the previous one.
        if (std::floor(toLocal(e.when)) != std::floor(day)) continue;
        TDayRow r;
        r.entry = e;
        // Each row is compared only with the entries before it in the file, which gives the
        // comparison as it stood at that download, even for several downloads of one logger on the
        // same day.
        r.comparison = CompareWithHistory(entries, i, e);
        if (!e.complete) r.problems.push_back("not complete");
        if (r.comparison.continuity == TContinuity::Gap) r.problems.push_back("gap");
        if (r.comparison.driftPerDay &&
            std::fabs(*r.comparison.driftPerDay) > kLargeDriftSecondsPerDay)
            r.problems.push_back("large drift");
        if (e.battery >= 0 && e.battery < kLowBatteryPercent) r.problems.push_back("low battery");
        rows.push_back(std::move(r));
    }
    // Rows with problems come first, then those without, each group by download time; stable_sort
    // keeps file order for equal times.
    std::stable_sort(rows.begin(), rows.end(), [](const TDayRow& a, const TDayRow& b) {
        if (a.problems.empty() != b.problems.empty()) return !a.problems.empty();
        return a.entry.when < b.entry.when;
    });
    return rows;
}

TDateTime HistoryLocalTime(TDateTime utc) {
    // The day number becomes Unix seconds rounded to the nearest second; the range test also
    // refuses NaN and values too large for time_t.
    const double d = std::floor((utc - kUnixEpochDay) * 86400.0 + 0.5);
    if (!(std::fabs(d) < 1e15)) return utc;
    const auto secs = static_cast<std::time_t>(d);
    std::tm local{};
    if (!localtime_r(&secs, &local)) return utc;
    // tm_gmtoff is the zone's offset east of UTC in seconds at that moment, daylight saving
    // included; +7200 adds 0.0833 of a day.
    return utc + static_cast<double>(local.tm_gmtoff) / 86400.0;
}

} // namespace nuvar
