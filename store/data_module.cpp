/*
 * Collects downloaded logger records as semicolon-terminated text lines in memory, writes them and
 * the other outputs (command logs, NB-IoT diagnostic and head files, the retention file) to files
 * named from a mask, and fills measurement tables whose water content comes from a quadratic in
 * the humidity reading. fLock guards settings and the in-memory lines, fCmdLock the command log,
 * fTableLock the tables, and fFileLock keeps file-writing methods from running at once. Where two
 * are nested, fFileLock comes first and fTableLock comes before fLock. Data is copied out under
 * the inner locks and the slow file work runs after they are released.
 */
#include "store/data_module.h"

#include "core/datetime.h"
#include "core/decode.h"
#include "core/device_kind.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/whole_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace nuvar {

namespace {

// 24 chars hold any long long: at most 19 digits and a sign.
void AppendInt(std::string& out, long long v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// substr clamps to the string's length, so a shorter string comes back whole.
std::string Cut(std::string_view s, size_t size) {
    return std::string(s.substr(0, size));
}

// Every occurrence, scanning past what was put in.
void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
    // The search resumes after the inserted text, so a replacement that contains `what` is not
    // replaced again: "%TYP%" with "x%TYP%" in "%TYP%" gives "x%TYP%" and stops.
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
        s.replace(p, what.size(), with);
}

// The result tells Candidate whether the mask had an %ID% slot for the counter.
bool ReplaceFirst(std::string& s, std::string_view what, std::string_view with) {
    size_t p = s.find(what);
    if (p == std::string::npos) return false;
    s.replace(p, what.size(), with);
    return true;
}

std::string WithoutTrailingSlash(std::string s) {
    // A lone "/" is kept; "/a/b//" becomes "/a/b".
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// Day number rounded half to even, as the table's datei keeps it.
int32_t RoundedDay(TDateTime dt) {
    // nearbyint in the default rounding mode rounds halves to even: 2.5 gives 2, 3.5 gives 4.
    double r = std::nearbyint(dt);
    // NaN fails the comparison, so it gives 0, as does a day out of int32 range.
    if (!(std::fabs(r) < 2147483647.0)) return 0;
    return static_cast<int32_t>(r);
}

} // namespace

Tdmd::Tdmd() : fDlfName(Paths::DataDir()) {
    // Until SetSaveFolder is called, files go to the data directory.
    fSaveFolder = WithoutTrailingSlash(fDlfName);
    kmMereni.AddIndex(TMereniTable::kPkeyIdx);
    kmMereni.AddIndex(TMereniTable::kHumIdx);
}

void Tdmd::SetTrace(std::function<void(const std::string&)> trace) {
    std::lock_guard lock(fTraceLock);
    fTrace = std::move(trace);
}

void Tdmd::Trace(const std::string& msg) const {
    // The sink is copied and called outside fTraceLock, so a slow sink does not block SetTrace and
    // a sink may call SetTrace itself.
    std::function<void(const std::string&)> trace;
    {
        std::lock_guard lock(fTraceLock);
        trace = fTrace;
    }
    if (trace) trace(msg);
}

// --- Data lines ----------------------------------------------------------------------------

std::string Tdmd::FormatLineLocked(const TMereni& m, bool writeCalib) const {
    // Layout: idx;datetime;gtm;t1;t2;t3;hum;mvs;ErFlag; and with writeCalib the ErFlag column is
    // dropped and v_full in percent goes between hum and mvs. Every field, the last too, ends with
    // ';'.
    const char sep = fFormat.DecimalSeparator;
    std::string line;
    line.reserve(64);
    AppendInt(line, m.idx);
    line += ';';
    line += FormatDateTime(fFormat.DateTimeFormat, m.dateTime);
    line += ';';
    AppendInt(line, m.gtm);
    line += ';';
    for (double t : {m.t1, m.t2, m.t3}) {
        line += FormatGeneral(t, sep);
        line += ';';
    }
    AppendInt(line, m.hum);
    line += ';';
    if (writeCalib) {
        // One decimal: v_full 0.2346 becomes "23.5", or "23,5" with a comma separator.
        line += FormatFixed(m.v_full * 100.0, 1, sep);
        line += ';';
    }
    AppendInt(line, m.mvs);
    line += ';';
    if (!writeCalib) {
        AppendInt(line, m.ErFlag);
        line += ';';
    }
    return line;
}

std::string Tdmd::InfoToTableLocked(TMereni& m, bool calcPoly) const {
    // A year outside 2001..2099 gives an empty string, and no field is repaired.
    if (m.year < 2001 || m.year > 2099) return {};

    // Out-of-range fields are folded back and flagged rather than rejected.
    const uint8_t previous = m.ErFlag;
    bool repaired = false;
    // The limit is subtracted once: hh 65 becomes 5, month 14 becomes 2, day 40 becomes 9. A value
    // equal to the limit stays, and 130 only drops to 70.
    auto fold = [&](uint8_t& v, uint8_t limit) {
        if (v > limit) {
            v = static_cast<uint8_t>(v - limit);
            repaired = true;
        }
    };
    fold(m.hh, 60);
    fold(m.mm, 60);
    fold(m.ss, 60);
    fold(m.month, 12);
    fold(m.day, 31);
    // Any fold sets flag 1; otherwise the flag the record came with stays.
    m.ErFlag = repaired ? uint8_t{1} : previous;

    // Runs only when no date was set yet (below 1.0, or NaN). A valid date with an invalid time,
    // such as hh still 60, keeps the date at midnight with flag 33. An invalid date gives 0 and
    // flag 34.
    if (!(m.dateTime >= 1.0)) {
        TDateTime dt = 0;
        if (TryEncodeDateTime({m.year, m.month, m.day, m.hh, m.mm, m.ss, 0}, dt)) {
            m.dateTime = dt;
        } else if (TryEncodeDate(m.year, m.month, m.day, dt)) {
            m.ErFlag = 33;
            m.dateTime = dt;
        } else {
            m.ErFlag = 34;
            m.dateTime = 0;
        }
    }
    return FormatLineLocked(m, calcPoly);
}

void Tdmd::PridejMereni(TMereni& AMereni, std::string_view /*Reply*/) {
    {
        std::lock_guard lock(fLock);
        // Downloaded records are stored without the calibration column, and an out-of-range year
        // stores an empty line.
        fTsData.push_back(InfoToTableLocked(AMereni, false));
    }
    // Notified after the lock is released, so waiters in WaitForDataCount can take it at once.
    fDataAdded.notify_all();
}

std::string Tdmd::InfoToTable(TMereni& AMereni, bool ACalcPoly) {
    std::lock_guard lock(fLock);
    return InfoToTableLocked(AMereni, ACalcPoly);
}

std::string Tdmd::formatLineSimpleMereni(const TMereni& AMereni, bool AWriteCalib) const {
    std::lock_guard lock(fLock);
    return FormatLineLocked(AMereni, AWriteCalib);
}

// A table row has the error-flag layout; ACalibPlus changes nothing.
std::string Tdmd::FormatLineSimple(const TMereniRow& ARow, bool /*ACalibPlus*/) const {
    std::lock_guard lock(fLock);
    const char sep = fFormat.DecimalSeparator;
    std::string line;
    AppendInt(line, ARow.pkey);
    line += ';';
    line += FormatDateTime(fFormat.DateTimeFormat, ARow.datetime);
    line += ';';
    AppendInt(line, ARow.gtm);
    line += ';';
    for (double t : {ARow.t1, ARow.t2, ARow.t3}) {
        line += FormatGeneral(t, sep);
        line += ';';
    }
    AppendInt(line, ARow.hum);
    line += ';';
    AppendInt(line, ARow.mvs);
    line += ';';
    AppendInt(line, ARow.ErrFlag);
    line += ';';
    return line;
}

int Tdmd::DataCount() const {
    std::lock_guard lock(fLock);
    return static_cast<int>(fTsData.size());
}

int Tdmd::LastKey() const {
    int n = DataCount();
    // Both an empty store and a one-line store give 0.
    return n > 0 ? n - 1 : 0;
}

void Tdmd::TsDataClear() {
    std::lock_guard lock(fLock);
    fTsData.clear();
}

std::vector<std::string> Tdmd::DataLines() const {
    std::lock_guard lock(fLock);
    return fTsData;
}

bool Tdmd::WaitForDataCount(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(fLock);
    // The predicate guards against spurious wakeups. False means the timeout passed with fewer
    // than `count` lines.
    return fDataAdded.wait_for(lock, timeout,
                               [&] { return static_cast<int>(fTsData.size()) >= count; });
}

std::string Tdmd::DataFile() const {
    std::lock_guard lock(fLock);
    return fDatafile;
}

void Tdmd::SaveToCSV(std::string& DataFile) {
    // fFileLock keeps two saves from writing the file and the log at the same time.
    std::lock_guard fileLock(fFileLock);
    std::string content;
    size_t count = 0;
    bool empty = false;
    {
        std::lock_guard lock(fLock);
        empty = fTsData.empty();
        if (empty) {
            // An empty download still gives a file, holding the single placeholder line counted as
            // one.
            content = JoinLinesCrLf({std::string(kEmptyFileLine)});
            count = 1;
        } else {
            content = JoinLinesCrLf(fTsData);
            count = fTsData.size();
        }
    }

    // The lines stay in memory until the file is written, so a failure can be retried.
    const std::string path = WriteNewFile("data", content);
    std::string logPath;
    {
        std::lock_guard lock(fLock);
        // Memory gets the placeholder too, so it matches the file, but only if no line arrived
        // while the file was written.
        if (empty && fTsData.empty()) fTsData.emplace_back(kEmptyFileLine);
        fDatafile = path;
        logPath = JoinPath(fSaveFolder, "logsave.csv");
        fLogFile = logPath;
    }
    DataFile = path;

    try {
        // Downloads in other processes may share the folder: read, change and write the log
        // under its lock, so that no one's line is lost.
        TFileLock locked(logPath);
        std::vector<std::string> log;
        // The lock makes an empty file where there was none.
        if (!ReadTextLines(logPath, log) || log.empty()) log = {std::string(kSaveLogHeader)};
        // Entry: local time;file path;bytes written;lines written.
        std::string entry = FormatDateTime("yyyy.mm.dd hh:nn:ss", NowLocal());
        entry += ';';
        entry += path;
        entry += ';';
        AppendInt(entry, static_cast<long long>(content.size()));
        entry += ';';
        AppendInt(entry, static_cast<long long>(count));
        log.push_back(std::move(entry));
        ReplaceTextFile(logPath, JoinLinesCrLf(log));
        std::lock_guard lock(fLock);
        fLogFileTs = std::move(log);
    } catch (const std::runtime_error& e) {
        // The data file exists by now, so the message names it and says only the log is missing.
        throw EStoreError("Data saved into " + path +
                          ", but the save log was not written: " + e.what());
    }
}

// --- File names ----------------------------------------------------------------------------

std::string Tdmd::FolderForLocked(std::string_view typ) const {
    // A log folder takes every file type without "data" in its name (command, head, diagnostic),
    // but only while it is an existing directory; otherwise the save folder is used.
    if (!fLogFolder.empty() && typ.find("data") == std::string_view::npos) {
        std::string folder = Paths::InAppFolder(fLogFolder);
        std::error_code ec;
        if (fs::is_directory(folder, ec)) return folder;
    }
    return fSaveFolder;
}

Tdmd::TNameParts Tdmd::NamePartsLocked(std::string_view mask, std::string_view typ,
                                       bool withSerial) const {
    // Without withSerial the serial part is empty, so %SERIAL% is removed from the name.
    return TNameParts{FolderForLocked(typ), std::string(mask), std::string(typ),
                      withSerial ? fSerialName : std::string()};
}

std::string Tdmd::Candidate(const TNameParts& parts, int n, const std::string& date,
                            const std::string& time) {
    // Trace with typ "data" and serial "1234": mask "%TYP%_%SERIAL%" gives data_1234.csv for n 0
    // and data_1234_2.csv for n 2. Mask "%TYP%%ID%" gives data0, data1 and so on. %DATE% is
    // replaced everywhere; %TIME%, %SERIAL% and %ID% only at their first occurrence.
    const std::string counter = std::to_string(n);
    std::string name = parts.mask;
    ReplaceAll(name, "%TYP%", parts.typ);
    ReplaceAll(name, "%DATE%", date);
    ReplaceFirst(name, "%TIME%", time);
    const std::string_view serial = TrimView(parts.serial);
    // A serial of "0" (no logger set) leaves %SERIAL% empty.
    ReplaceFirst(name, "%SERIAL%", serial == "0" ? std::string_view() : serial);
    const bool hasCounter = ReplaceFirst(name, "%ID%", counter);
    // An empty or one-letter result falls back to typ_serial_counter, such as data_1234_0.
    if (name.size() < 2) {
        name = parts.typ + "_" + parts.serial + "_" + counter;
    } else if (!hasCounter && n > 0) {
        // Without %ID% every candidate would be the same name: the counter goes at the end.
        name += "_" + counter;
    }
    // The mask names a file in the save folder: a "/" in it (or in a serial) would point into a
    // folder that is not there, and the download would not be written.
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\\', '_');
    return JoinPath(parts.folder, name + ".csv");
}

std::string Tdmd::FreeName(const TNameParts& parts) {
    const TDateTime now = NowLocal();
    const std::string date = FormatDateTime("yyyy_mm_dd", now);
    const std::string time = FormatDateTime("hhnnss", now);
    // Counters run from 0 up. symlink_status does not follow links, so a dangling link counts as
    // taken. A path whose status cannot be read also counts as taken, since its type is not "not
    // found".
    for (int n = 0; n < kMaxFileCounter; ++n) {
        std::string path = Candidate(parts, n, date, time);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) return path;
    }
    // The error message shows the first candidate, with counter 0.
    throw EStoreError("No free file name for " + Candidate(parts, 0, date, time) + " after " +
                      std::to_string(kMaxFileCounter) + " tries");
}

std::string Tdmd::prepFileName(std::string_view ATyp) const {
    TNameParts parts;
    {
        std::lock_guard lock(fLock);
        parts = NamePartsLocked(fFileMask, ATyp, true);
    }
    // The folder check and the name search run outside fLock.
    return FreeName(parts);
}

// Unlike prepFileName, the given mask is used and the serial is left out.
std::string Tdmd::prepFileNameMask(std::string_view AMask, std::string_view ATyp) const {
    TNameParts parts;
    {
        std::lock_guard lock(fLock);
        parts = NamePartsLocked(AMask, ATyp, false);
    }
    return FreeName(parts);
}

std::string Tdmd::WriteNewFile(std::string_view typ, std::string_view content) {
    // Another process may take the name between the search and the creation: search again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = prepFileName(typ);
        if (WriteNewTextFile(path, content)) return path;
    }
    throw EStoreError("Cannot create a new " + std::string(typ) + " file in " + SaveFolder());
}

TMereni Tdmd::loadLastLine(const std::string& AFileName) const {
    TMereni m;
    std::vector<std::string> lines;
    // Codes in idx: -1 the file cannot be read, -2 it has no lines, -3 its last line is blank. A
    // blank last line is not skipped over to an earlier one.
    if (!ReadTextLines(AFileName, lines)) {
        m.idx = -1;
    } else if (lines.empty()) {
        m.idx = -2;
    } else if (TrimView(lines.back()).empty()) {
        m.idx = -3;
    } else {
        // A copy: the reader adopts the separator it finds, the writer's must not change.
        TFormatSettings fmt = FormatSettings();
        DecodeDataLine(lines.back(), m, false, fmt);
    }
    return m;
}

// --- Measurement table ---------------------------------------------------------------------

void Tdmd::AppendToMereni(TOper AOper, const TMereni& AMereni, TMereniTable& kTable) {
    // The coefficients are copied under fLock. Callers hold fTableLock for the table; fLock is
    // released before the table is touched.
    double a = 0, b = 0, c = 0;
    {
        std::lock_guard lock(fLock);
        a = fA;
        b = fB;
        c = fC;
    }
    std::optional<size_t> pos;
    // An edit finds its row by serial; with no match the record is appended instead.
    if (AOper == oEdit) pos = kTable.FindSerial(AMereni.serial);
    const int count = static_cast<int>(kTable.RecordCount());
    // The table has fewer rows than after the last push, so it was emptied or shrank in between.
    if (count < fPushCnt) Trace("kTable: cnt: " + std::to_string(count));

    // An edited row keeps the fields not set below, such as its key.
    TMereniRow row = pos ? kTable.Row(*pos) : TMereniRow{};
    const auto& m = AMereni;
    row.idx = m.idx;
    row.hh = m.hh;
    row.mm = m.mm;
    row.ss = m.ss;
    row.year = static_cast<int16_t>(m.year);
    row.month = m.month;
    row.day = m.day;
    row.gtm = static_cast<int16_t>(m.gtm);
    row.datetime = m.dateTime;
    row.datei = RoundedDay(m.dateTime);
    row.adapter = Cut(m.Adapter, TMereniTable::kAdapterSize);
    row.fw = m.fw;
    row.sub = m.sub;
    row.hw = m.hw;
    row.Mode = m.fMode;
    row.ErrFlag = m.ErFlag;
    row.hum = m.hum;
    row.t1 = m.t1;
    row.t2 = m.t2;
    row.t3 = m.t3;
    row.mvs = static_cast<int16_t>(m.mvs);
    // An empty serial keeps the row's existing serial.
    if (!TrimView(m.serial).empty()) row.Serial = Cut(m.serial, TMereniTable::kSerialSize);
    row.blocked = m.blocked;
    row.Battery = m.Battery;
    row.CapUsed = m.CapUsed;
    row.CapBook = m.CapBook;
    // Integer division: hum 85 gives 2.
    row.hum40 = m.hum / 40;
    const double h = m.hum;
    // With a = 0, b = 0.5, c = -2 and hum 10, vol is 3. A negative result is stored as 0.
    const double vol = a * h * h + b * h + c;
    // An unknown kind (a line read back) keeps its water content; a known other kind has none.
    row.water = m.DeviceType == dUnknown || MeasuresSoilMoisture(m.DeviceType);
    row.vol = !row.water || vol < 0 ? 0 : vol;
    row.volPlus = m.v_full_plus * 100.0;

    if (pos)
        kTable.Update(*pos, std::move(row));
    else
        kTable.Append(std::move(row));
    fPushCnt = static_cast<int>(kTable.RecordCount());
}

void Tdmd::EmptyKBM() {
    {
        std::lock_guard lock(fTableLock);
        // The two locks are taken one after the other, never together.
        kmMereni.Empty();
    }
    std::lock_guard lock(fLock);
    // Swapping with an empty vector also frees the memory, which clear would keep.
    std::vector<std::string>().swap(fTsData);
}

void Tdmd::Mereni_delidx() {
    std::lock_guard lock(fTableLock);
    // Mereni_addidx puts the same two indexes back.
    kmMereni.DeleteIndex(TMereniTable::kPkeyIdx);
    kmMereni.DeleteIndex(TMereniTable::kHumIdx);
}

void Tdmd::Mereni_addidx() {
    std::lock_guard lock(fTableLock);
    kmMereni.AddIndex(TMereniTable::kPkeyIdx);
    kmMereni.AddIndex(TMereniTable::kHumIdx);
}

// --- Command log ---------------------------------------------------------------------------

void Tdmd::PridejCommand(std::string_view ALine, TDirection ADirection) {
    // Prefixes: ">> " for a command, "## " for a note, "<<" with no space for anything else.
    std::string line = ADirection == sCommand ? ">> " : ADirection == sNote ? "## " : "<<";
    line += ALine;
    std::lock_guard lock(fCmdLock);
    fCommandLog.push_back(std::move(line));
}

void Tdmd::EditLine(std::string_view Command) {
    std::lock_guard lock(fCmdLock);
    // On an empty log the text goes onto a new blank line, giving ",Command".
    if (fCommandLog.empty()) fCommandLog.emplace_back();
    fCommandLog.back() += ',';
    fCommandLog.back() += Command;
}

std::vector<std::string> Tdmd::CommandLog() const {
    std::lock_guard lock(fCmdLock);
    return fCommandLog;
}

std::string Tdmd::CommandFile() const {
    std::lock_guard lock(fCmdLock);
    return fCommandFile;
}

size_t Tdmd::CommandLogSize() const {
    std::lock_guard lock(fCmdLock);
    return fCommandLog.size();
}

int32_t Tdmd::CommandLogSerial() const {
    std::lock_guard lock(fCmdLock);
    return fCmdSerial;
}

std::string Tdmd::CommandPath(int32_t serial) const {
    TNameParts parts;
    {
        std::lock_guard lock(fLock);
        // The typ is "command", so a set log folder takes these files.
        parts = NamePartsLocked(fFileMask, "command", true);
    }
    // No folder chosen (a command that saves nothing): no file either.
    if (parts.folder.empty()) return {};
    // The serial passed in replaces the current one in the name, so a previous logger's log is
    // named after that logger.
    parts.serial = std::to_string(serial);
    return FreeName(parts);
}

void Tdmd::WriteCommandLines(const std::vector<std::string>& lines, int32_t serial,
                             std::string& path) const {
    // Two lines or less hold no exchange worth a file; an unknown logger has no name.
    if (serial <= 0 || lines.size() <= 2) return;
    // A found path is passed back, so later writes of the same log replace the same file.
    if (path.empty()) path = CommandPath(serial);
    if (path.empty()) return;
    ReplaceTextFile(path, JoinLinesCrLf(lines));
}

void Tdmd::BeginCommandLog(int32_t serial, size_t from) {
    std::lock_guard fileLock(fFileLock);
    std::vector<std::string> previous;
    int32_t previousSerial = 0;
    std::string previousPath;
    {
        std::lock_guard lock(fCmdLock);
        // `from` is clamped to the log's size. The first `from` lines move out; the rest stay as
        // the start of the new logger's log.
        from = std::min(from, fCommandLog.size());
        previous.assign(std::make_move_iterator(fCommandLog.begin()),
                        std::make_move_iterator(fCommandLog.begin() + static_cast<long>(from)));
        fCommandLog.erase(fCommandLog.begin(), fCommandLog.begin() + static_cast<long>(from));
        previousSerial = fCmdSerial;
        previousPath = std::move(fCommandFile);
        fCmdSerial = serial;
        fCommandFile.clear();
    }
    // The lines before the cut close the previous logger's log: its file gets them as well.
    try {
        // The file is written after fCmdLock is released. A failure only goes to the trace, so the
        // new logger's log still begins.
        WriteCommandLines(previous, previousSerial, previousPath);
    } catch (const EStoreError& e) {
        Trace(std::string("Command log not written: ") + e.what());
    }
}

void Tdmd::SaveCommandFile() {
    std::lock_guard fileLock(fFileLock);
    std::vector<std::string> lines;
    int32_t serial = 0;
    std::string path;
    {
        std::lock_guard lock(fCmdLock);
        // A snapshot, so commands can keep being added while the file is written.
        lines = fCommandLog;
        serial = fCmdSerial;
        path = fCommandFile;
    }
    WriteCommandLines(lines, serial, path);
    std::lock_guard lock(fCmdLock);
    // The same logger's log is written again into the same file.
    if (fCmdSerial == serial && fCommandFile.empty()) fCommandFile = path;
}

// --- NB-IoT diagnostic and head files ------------------------------------------------------

void Tdmd::KKToTable(const TMereni& AMereni, TKKTable& kTable) {
    // Records KKDecode cannot decode are left out of both the table and the lines.
    auto row = KKDecode(AMereni);
    if (!row) return;
    row->pkey = kTable.Append(*row);
    std::string line = KKDiagnosticLine(*row);
    std::lock_guard lock(fLock);
    fKKLines.push_back(std::move(line));
}

// fTableLock guards kkTable; the other overload takes fLock only for the line list.
void Tdmd::KKToTable(const TMereni& AMereni) {
    std::lock_guard lock(fTableLock);
    KKToTable(AMereni, kkTable);
}

std::vector<std::string> Tdmd::KKLines() const {
    std::lock_guard lock(fLock);
    return fKKLines;
}

void Tdmd::clearKKTable() {
    // Only the lines are cleared; rows in kkTable stay.
    std::lock_guard lock(fLock);
    fKKLines.clear();
}

std::string Tdmd::SaveKKTable() {
    std::lock_guard fileLock(fFileLock);
    std::string content;
    {
        std::lock_guard lock(fLock);
        // With no lines no file is made, and an empty path is returned.
        if (fKKLines.empty()) return {};
        content = JoinLinesCrLf(fKKLines);
    }
    return WriteNewFile("diagnostic", content);
}

void Tdmd::ClearKKHeadTable() {
    std::lock_guard lock(fLock);
    fKKHead.clear();
}

void Tdmd::pridejKKHead(std::string_view ParName, std::string_view ParValue) {
    std::string line(ParName);
    line += ';';
    line += ParValue;
    std::lock_guard lock(fLock);
    fKKHead.push_back(std::move(line));
}

std::vector<std::string> Tdmd::KKHeadLines() const {
    std::lock_guard lock(fLock);
    return fKKHead;
}

std::string Tdmd::SaveKKHeadTable() {
    std::lock_guard fileLock(fFileLock);
    TNameParts parts;
    std::string content;
    {
        std::lock_guard lock(fLock);
        parts = NamePartsLocked(fFileMask, "head", true);
        content = JoinLinesCrLf(fKKHead);
    }
    const TDateTime now = NowLocal();
    // Counter 0 without a free-name search: an existing file of the same name is overwritten. The
    // file is written even when empty.
    const std::string path =
        Candidate(parts, 0, FormatDateTime("yyyy_mm_dd", now), FormatDateTime("hhnnss", now));
    ReplaceTextFile(path, content);
    return path;
}

// --- Retention file ------------------------------------------------------------------------

std::string Tdmd::GetSorvel() const {
    // The retention file lives in the app data folder, not in the save folder.
    return Paths::AppDataFile("sorvel.txt");
}

void Tdmd::SaveSorvel(const std::string& AFileName) {
    double a = 0, b = 0, c = 0;
    TFormatSettings fmt;
    {
        std::lock_guard lock(fLock);
        a = fA;
        b = fB;
        c = fC;
        fmt = fFormat;
    }
    const char sep = fmt.DecimalSeparator;
    std::vector<std::string> lines;
    // First line: the three coefficients with 8 decimals. LoadSorvel skips it and does not read
    // the values back.
    lines.push_back("FA=" + FormatFixed(a, 8, sep) + ", FB=" + FormatFixed(b, 8, sep) +
                    ", FC=" + FormatFixed(c, 8, sep));
    {
        std::lock_guard lock(fTableLock);
        lines.reserve(kmRetention.RecordCount() + 1);
        for (const auto& r : kmRetention.Rows()) {
            std::string line;
            AppendInt(line, r.pkey);
            line += ';';
            line += r.Serial;
            line += ';';
            line += FormatDateTime(fmt.DateTimeFormat, r.datetime);
            line += ';';
            AppendInt(line, r.gtm);
            for (double t : {r.t1, r.t2, r.t3}) {
                line += ';';
                line += FormatGeneral(t, sep);
            }
            line += ';';
            AppendInt(line, r.hum);
            line += ';';
            // A row without water content ends in ';'. LoadSorvel reads that as "no water".
            if (r.water) line += FormatFixed(r.vol, 4, sep);
            lines.push_back(std::move(line));
        }
    }
    ReplaceTextFile(AFileName, JoinLinesCrLf(lines));
}

void Tdmd::EmptySorvelFile() {
    const std::string path = GetSorvel();
    std::error_code ec;
    // remove reports no error for a missing file, so an absent file is not an error.
    fs::remove(path, ec);
    if (ec) throw EStoreError("Cannot delete file " + path + ": " + ec.message());
}

bool Tdmd::LoadSorvel(const std::string& AFileName) {
    Trace(AFileName);
    std::vector<std::string> lines;
    // False only when the file cannot be read. Otherwise the table is replaced, even by no rows.
    if (!ReadTextLines(AFileName, lines)) return false;
    TFormatSettings fmt = FormatSettings();
    const std::string pattern = fmt.DateTimeFormat;
    std::vector<TMereni> records;
    std::vector<bool> water;
    for (const auto& line : lines) {
        const std::string_view trimmed = TrimView(line);
        // The coefficient line and blank lines are skipped.
        if (line.find("FA=") != std::string::npos || trimmed.empty()) continue;
        TMereni m;
        DecodeDataLine(line, m, true, fmt);
        records.push_back(std::move(m));
        // A row without a water content was saved with its last field empty.
        water.push_back(trimmed.back() != ';');
    }
    std::lock_guard lock(fTableLock);
    // fTableLock is held across the reload; AppendToMereni then takes fLock inside it.
    kmRetention.Empty();
    for (size_t i = 0; i < records.size(); ++i) {
        const TMereni& m = records[i];
        const size_t pos = kmRetention.RecordCount();
        AppendToMereni(oAppend, m, kmRetention);
        // AppendToMereni sets water from the device kind, which is unknown for a line read back,
        // so a row saved without water is corrected afterwards.
        if (!water[i]) {
            TMereniRow row = kmRetention.Row(pos);
            row.water = false;
            row.vol = 0;
            kmRetention.Update(pos, std::move(row));
        }
        char buf[160];
        // snprintf cuts anything past 159 chars.
        std::snprintf(buf, sizeof buf, "id: %d %s %2.1f %2.1f %2.1f %d", m.idx,
                      FormatDateTime(pattern, m.dateTime).c_str(), m.t1, m.t2, m.t3, m.hum);
        Trace(buf);
    }
    return true;
}

// --- Properties ----------------------------------------------------------------------------

void Tdmd::SetSerial(int32_t value) {
    std::lock_guard lock(fLock);
    fSerial = value;
    // fSerialName is what file names use for %SERIAL%.
    fSerialName = std::to_string(value);
}

int32_t Tdmd::Serial() const {
    std::lock_guard lock(fLock);
    return fSerial;
}

void Tdmd::SetSaveFolder(const std::string& value) {
    std::lock_guard fileLock(fFileLock);
    std::string folder;
    // A path starting with '/' is taken as it is. Anything else is appended to the data directory
    // and made absolute and normalized only if that directory exists.
    if (!value.empty() && value.front() == '/') {
        folder = value;
    } else {
        folder = fDlfName + value;
        std::error_code ec;
        if (fs::is_directory(folder, ec)) {
            fs::path full = fs::absolute(folder, ec);
            if (!ec) folder = full.lexically_normal().string();
        }
    }
    std::lock_guard lock(fLock);
    fSaveFolder = WithoutTrailingSlash(folder);
}

std::string Tdmd::SaveFolder() const {
    std::lock_guard lock(fLock);
    return fSaveFolder;
}

void Tdmd::SetLogFolder(const std::string& value) {
    std::lock_guard lock(fLock);
    fLogFolder = value;
}

std::string Tdmd::LogFolder() const {
    std::lock_guard lock(fLock);
    return fLogFolder;
}

void Tdmd::SetFileMask(const std::string& value) {
    std::lock_guard lock(fLock);
    fFileMask = value;
}

std::string Tdmd::FileMask() const {
    std::lock_guard lock(fLock);
    return fFileMask;
}

void Tdmd::SetDateTimeFormat(const std::string& value) {
    std::lock_guard lock(fLock);
    fFormat.DateTimeFormat = value;
}

std::string Tdmd::DateTimeFormat() const {
    std::lock_guard lock(fLock);
    return fFormat.DateTimeFormat;
}

void Tdmd::SetDateTimeFormatKelmor(const std::string& value) {
    std::lock_guard lock(fLock);
    FDateTimeFormatKelmor = value;
}

std::string Tdmd::DateTimeFormatKelmor() const {
    std::lock_guard lock(fLock);
    return FDateTimeFormatKelmor;
}

void Tdmd::SetKelmorMode(bool value) {
    std::lock_guard lock(fLock);
    fKelmorMode = value;
    // Switching off keeps the Kelmor format until DateTimeFormat is set again.
    if (value) fFormat.DateTimeFormat = FDateTimeFormatKelmor;
}

bool Tdmd::KelmorMode() const {
    std::lock_guard lock(fLock);
    return fKelmorMode;
}

void Tdmd::SetFloatSeparator(const std::string& value) {
    std::lock_guard lock(fLock);
    fFloatSeparator = value;
    // Only ',' or '.' is used: an empty string or any other first char gives '.'. The raw string
    // is still what FloatSeparator returns.
    const char c = value.empty() ? '.' : value.front();
    fFormat.DecimalSeparator = c == ',' || c == '.' ? c : '.';
}

std::string Tdmd::FloatSeparator() const {
    std::lock_guard lock(fLock);
    return fFloatSeparator;
}

void Tdmd::SetSeparator(const std::string& /*value*/) {}

void Tdmd::SetPolyA(double v) {
    std::lock_guard lock(fLock);
    // The coefficients a, b, c feed the water-content quadratic in AppendToMereni and the first
    // line of the retention file.
    fA = v;
}
void Tdmd::SetPolyB(double v) {
    std::lock_guard lock(fLock);
    fB = v;
}
void Tdmd::SetPolyC(double v) {
    std::lock_guard lock(fLock);
    fC = v;
}
double Tdmd::PolyA() const {
    std::lock_guard lock(fLock);
    return fA;
}
double Tdmd::PolyB() const {
    std::lock_guard lock(fLock);
    return fB;
}
double Tdmd::PolyC() const {
    std::lock_guard lock(fLock);
    return fC;
}

TFormatSettings Tdmd::FormatSettings() const {
    std::lock_guard lock(fLock);
    // A copy, so callers can change it without touching the writer's settings.
    return fFormat;
}

} // namespace nuvar
