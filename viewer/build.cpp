/*
 * Validates a logger download held as light TCheckRecords and writes a duplicate-free copy.
 * ReadCheckFile streams a data file block by block into a TCheckList; SetDataList hands it to
 * TBuildModel and clears every finding tied to the previous list's positions. DoAnalysis adds
 * result lines for clock and file age, the last interval, holes, duplicates and suspect values.
 * FindHoles must run before FindDuplicates: it rebuilds fErrFlag, whose size bounds DateOrder,
 * RowCount and the table. Findings are kept as positions in fDataList and become log lines, rows
 * or whole measurements only when asked for.
 */
#include "viewer/build.h"

#include "core/datetime.h"
#include "core/format.h"
#include "store/data_module.h"
#include "store/text_file.h"
#include "viewer/data_file.h"
#include "viewer/date_format.h"
#include "viewer/table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

namespace nuvar {

namespace {
constexpr uint8_t kDuplicateFlag = 200;

// Whole milliseconds between two date-times, so that whole seconds and minutes compare exactly.
int64_t MsBetween(TDateTime from, TDateTime to) {
    // One minute, 1/1440 day, rounds to exactly 60,000. Differences too large for int64 saturate
    // at half the int64 range; NaN counts as positive.
    const double ms = std::round((to - from) * 86'400'000.0);
    if (!(std::fabs(ms) < 9e18))
        return ms < 0 ? std::numeric_limits<int64_t>::min() / 2
                      : std::numeric_limits<int64_t>::max() / 2;
    return static_cast<int64_t>(ms);
}

int WholeMinutesBetween(TDateTime a, TDateTime b) {
    // Order does not matter; 14 min 59.9 s counts as 14 minutes.
    const int64_t minutes = std::llabs(MsBetween(a, b)) / 60'000;
    return static_cast<int>(std::min<int64_t>(minutes, std::numeric_limits<int>::max()));
}

std::string Stamp(TDateTime t) {
    return FormatDateTime("yyyy.mm.dd hh:nn", t);
}
} // namespace

// Each mode code accepts a range of whole minutes, such as 15 to 19 for mode 1 or 1 to 4 for mode
// 5; any other code accepts nothing.
bool IntervalMatchesMode(int i, int mode) {
    switch (mode) {
    case 1:
        return i >= 15 && i <= 19;
    case 2:
        return i >= 10 && i <= 14;
    case 3:
        return i >= 5 && i <= 10;
    case 4:
        return i >= 5 && i <= 9;
    case 5:
        return i >= 1 && i <= 4;
    default:
        return false;
    }
}

TCheckRecord CheckRecordOf(const TMereni& m) {
    TCheckRecord r;
    r.dateTime = m.dateTime;
    r.t1 = m.t1;
    r.t2 = m.t2;
    r.t3 = m.t3;
    r.idx = m.idx;
    r.hum = m.hum;
    r.gtm = m.gtm;
    r.mvs = m.mvs;
    r.fMode = m.fMode;
    r.ErFlag = m.ErFlag;
    return r;
}

TCheckFile ReadCheckFile(const std::string& path, uint8_t mode, size_t chunk) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open file " + path);
    TCheckFile out;
    const std::string name = std::filesystem::path(path).filename().string();
    const std::string serial = SerialOfFileName(name);
    int serialValue = 0;
    // The serial is taken from the file name only when it has 8 characters and parses as an
    // integer; otherwise it is "0".
    out.List.Serial = serial.size() == 8 && TryParseInt(serial, serialValue) ? serial : "0";

    // The lines are read and parsed a block at a time; only the light records stay.
    const size_t kChunk = std::max<size_t>(chunk, 1);
    constexpr size_t kDetectBytes = size_t{8} << 20;
    constexpr size_t kNamedShortLines = 20; // a file that is no data file: name a few
    std::string buf, carry;
    std::vector<std::string_view> lines;
    std::vector<TParsedLine> parsed;
    // The date order is learnt from the first megabytes, some months of measurements.
    TDateFormat fmt;
    {
        std::string head(kDetectBytes, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<size_t>(in.gcount()));
        if (in.bad()) throw std::runtime_error("Cannot read file " + path);
        // When more follows, the head is cut at its last line break so no partial line reaches the
        // detection; a head without one becomes empty.
        if (!in.eof()) head.resize(head.rfind('\n') == std::string::npos ? 0 : head.rfind('\n'));
        TTextLines text;
        SplitTextLines(head, text);
        // If detection fails, the date order is guessed from the second field of the first line.
        if (!DetectDateFormat(text.lines, fmt) && !text.lines.empty()) {
            TLineFields first;
            SplitLine(text.lines[0], first);
            if (first.count >= 2) GuessDateFormat(first[1], fmt);
        }
        // Room for every line at once: a growing list would take up to three times its size
        // while it moves.
        size_t lineCount = static_cast<size_t>(std::count(head.begin(), head.end(), '\n')) + 1;
        // The rest is counted from the cut point in 1 MiB blocks, so head and rest together count
        // each line break once.
        if (!in.eof()) {
            in.clear();
            in.seekg(static_cast<std::streamoff>(head.size()));
            std::string block(size_t{1} << 20, '\0');
            while (in.read(block.data(), static_cast<std::streamsize>(block.size())) ||
                   in.gcount() > 0)
                lineCount += static_cast<size_t>(
                    std::count(block.begin(), block.begin() + in.gcount(), '\n'));
        }
        out.List.Records.reserve(lineCount);
        // The stream's end-of-file state is cleared and it is rewound for the real read.
        in.clear();
        in.seekg(0);
    }
    bool haveKind = false, eof = false;
    size_t lineNo = 0, shortLines = 0;
    char lastChar = '\n';
    TMereni m;
    TTickRange ticks;
    while (!eof) {
        buf.resize(kChunk);
        in.read(buf.data(), static_cast<std::streamsize>(kChunk));
        buf.resize(static_cast<size_t>(in.gcount()));
        if (in.bad()) throw std::runtime_error("Cannot read file " + path);
        // A short read leaves the stream failed, which marks the last block.
        eof = !in;
        // The file's last byte tells afterwards whether the final line lacks its line break.
        if (!buf.empty()) lastChar = buf.back();
        std::string text = std::move(carry);
        text += buf;
        carry.clear();
        // An incomplete last line waits for the next block, unless the file ends.
        const size_t end = eof ? text.size() : text.rfind('\n') + 1;
        if (!eof && end == 0) {
            carry = std::move(text);
            continue;
        }
        carry.assign(text, end, std::string::npos);
        // Lines end at LF with a CR before it dropped; a final line break adds no empty line.
        lines.clear();
        for (size_t pos = 0; pos < end;) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos || nl >= end) nl = end;
            std::string_view line(text.data() + pos, nl - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines.push_back(line);
            pos = nl + 1;
        }
        // Lines are parsed in parallel, then applied one by one in order, with m and ticks passed
        // on from line to line.
        ParseLinesParallel(lines, fmt, parsed);
        for (size_t i = 0; i < lines.size(); ++i, ++lineNo) {
            const TLineResult r = ApplyParsedLine(parsed[i], m, ticks);
            if (r != lrRecord) {
                // Only the first 20 short lines are named; the rest are counted for one summary
                // line after the loop.
                if (r == lrShort && ++shortLines <= kNamedShortLines)
                    out.Warnings.push_back(name + " line " + std::to_string(lineNo + 1) +
                                           ": fewer than 8 fields, skipped");
                continue;
            }
            if (!haveKind) {
                haveKind = true;
                out.DeviceType = DeviceTypeFromMvs(m.mvs);
            }
            // idx is the 0-based line number in the file, counting skipped lines too; warnings
            // print it 1-based.
            m.idx = static_cast<int32_t>(lineNo);
            m.fMode = mode;
            out.List.Records.push_back(CheckRecordOf(m));
        }
    }
    if (shortLines > kNamedShortLines)
        out.Warnings.push_back(name + ": " + std::to_string(shortLines - kNamedShortLines) +
                               " more lines with fewer than 8 fields, skipped");
    // Said first, as the viewer's load says it.
    if (lastChar != '\n') out.Warnings.insert(out.Warnings.begin(), CutLastLineWarning(name));
    if (!out.List.Records.empty()) {
        const TCheckRecord& last = out.List.Records.back();
        out.Last.serial = out.List.Serial;
        out.Last.DeviceType = out.DeviceType;
        out.Last.dateTime = last.dateTime;
        out.Last.t1 = last.t1;
        out.Last.t2 = last.t2;
        out.Last.t3 = last.t3;
        out.Last.idx = last.idx;
        out.Last.hum = last.hum;
        out.Last.gtm = last.gtm;
        out.Last.mvs = last.mvs;
        out.Last.fMode = last.fMode;
        out.Last.ErFlag = last.ErFlag;
    }
    return out;
}

TBuildModel::TBuildModel(Tdmd& dmd) : fDmd(dmd) {}

void TBuildModel::SetDataList(const std::vector<TMereni>& list) {
    std::vector<TCheckRecord> records;
    records.reserve(list.size());
    for (const TMereni& m : list)
        records.push_back(CheckRecordOf(m));
    // The serial is the first measurement's; an empty list gives an empty one.
    SetDataList({list.empty() ? std::string() : list.front().serial, std::move(records)});
}

void TBuildModel::SetDataList(TCheckList list) {
    fDataList = std::move(list.Records);
    fSerial = std::move(list.Serial);
    fHaveDataList = true;
    // What was found refers to positions in the list before.
    fSusp.clear();
    fHoleLog.clear();
    fDupLog.clear();
    fErrFlag.clear();
    fDuplicatesRemoved = false;
    fCaption = Fmt("Serial: %s / Total events: %d", fDataList.empty() ? "" : fSerial.c_str(),
                   static_cast<int>(fDataList.size()));
}

TMereni TBuildModel::Suspect(const TCheckRecord& r) const {
    // Serial and device type come from the model, as the light record holds neither.
    TMereni m;
    m.serial = fSerial;
    m.DeviceType = DeviceType;
    m.dateTime = r.dateTime;
    m.t1 = r.t1;
    m.t2 = r.t2;
    m.t3 = r.t3;
    m.idx = r.idx;
    m.hum = r.hum;
    m.gtm = r.gtm;
    m.mvs = r.mvs;
    m.fMode = r.fMode;
    m.ErFlag = r.ErFlag;
    return m;
}

std::vector<TCheckRecord> TBuildModel::SuspRecords() const {
    std::vector<TCheckRecord> list;
    list.reserve(fSusp.size());
    for (const uint32_t i : fSusp)
        list.push_back(fDataList[i]);
    return list;
}

std::vector<TMereni> TBuildModel::SuspList() const {
    std::vector<TMereni> list;
    list.reserve(fSusp.size());
    for (const uint32_t i : fSusp)
        list.push_back(Suspect(fDataList[i]));
    return list;
}

std::string TBuildModel::LogLine(size_t i) const {
    // Index space: hole lines first, then three per duplicate. With 2 holes and 1 duplicate, 0 and
    // 1 are holes, 2 names the duplicate, 3 the record before it in time, 4 is blank; LogLineCount
    // is 5.
    if (i < fHoleLog.size()) {
        const uint32_t k = fHoleLog[i];
        // A hole at k is shown with record k - 1; k is never 0, as FindHoles starts at 1.
        return "m1:" + Stamp(fDataList[k - 1].dateTime) + "  m2:" + Stamp(fDataList[k].dateTime);
    }
    i -= fHoleLog.size();
    // Past the last duplicate, at throws std::out_of_range.
    const auto& [k, before] = fDupLog.at(i / 3);
    switch (i % 3) {
    case 0:
        return "duplicita :" + Stamp(fDataList[k].dateTime);
    case 1:
        return Stamp(fDataList[before].dateTime);
    default:
        return {};
    }
}

std::vector<std::string> TBuildModel::LogLines(size_t max) const {
    std::vector<std::string> lines;
    // max is capped at the line count, so the default SIZE_MAX gives them all.
    const size_t n = std::min(max, LogLineCount());
    lines.reserve(n);
    for (size_t i = 0; i < n; ++i)
        lines.push_back(LogLine(i));
    return lines;
}

void TBuildModel::Add(bool passed, std::string subject, std::string detail) {
    fResults.push_back(
        {0, static_cast<uint8_t>(passed ? 1 : 0), std::move(subject), std::move(detail)});
}

void TBuildModel::TraceMsg(const std::string& s) const {
    if (Trace) Trace(s);
}

std::string TBuildModel::DupFreeFile() const {
    std::string folder = DataFolder;
    // Trailing slashes are dropped but a lone "/" stays; an empty folder gives "_" and the file
    // name alone. Example: "/data//" and "x.txt" give "/data/_x.txt".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return (folder.empty() ? std::string() : folder + "/") + "_" + DataFile;
}

const std::vector<TEvent>& TBuildModel::DoAnalysis() {
    fResults.clear();
    if (!fHaveDataList) throw EBuildError("TfBuild.DataList not set");
    if (fDataList.size() < 3) throw EBuildError("TfBuild.DoAnalysis data count <2");
    const auto now = [&] { return Now ? Now() : NowUtc(); };
    const TCheckRecord& last = fDataList.back();
    const TCheckRecord& beforeLast = fDataList[fDataList.size() - 2];

    if (!WasBreak) {
        // Ages count whole minutes in either direction, so a clock 10 minutes ahead still passes
        // the 15-minute check.
        int m = WholeMinutesBetween(last.dateTime, now());
        Add(m < 15, "Last event", Fmt("before %d min.", m));
        m = WholeMinutesBetween(LastFileEvent.dateTime, now());
        Add(m <= 60, "Last saved event", Fmt("before %d min.", m));
    }

    // The last interval is rounded to whole minutes; one too large for int becomes -1, which no
    // mode accepts. The second-to-last record's mode is the one checked.
    const double gap = std::round((last.dateTime - beforeLast.dateTime) * 1440.0);
    const int i = std::fabs(gap) < 1e9 ? static_cast<int>(gap) : -1;
    Add(IntervalMatchesMode(i, beforeLast.fMode), "Between measures", Fmt("%d min", i));

    // FindHoles rebuilds fErrFlag and the suspect positions that FindDuplicates and the suspect
    // count below use.
    const int h = FindHoles();
    Add(h == 0, "Missing data", Fmt("%d holes in data", h));

    const int d = FindDuplicates();
    Add(d == 0, "Redundant data", Fmt("%d duplicit events", d));
    if (d > 0) {
        Add(true, "Redundant data", "Remove duplicities: /_" + DataFile);
        // Removal only marks the duplicates as dropped; SaveTable then writes the records without
        // them.
        RemoveDuplicates();
        const std::string target = DupFreeFile();
        TraceMsg("save dup free: " + target);
        SaveTable(target);
    }

    const int s = static_cast<int>(fSusp.size());
    Add(s == 0, "Suspect T or Hum", Fmt("%d events", s));
    return fResults;
}

int TBuildModel::FindHoles() {
    // Every finding is cleared first, so FindHoles can run again on the same list.
    fHoleLog.clear();
    fDupLog.clear();
    fSusp.clear();
    fErrFlag.clear();
    fDuplicatesRemoved = false;
    if (fDataList.empty()) return 0;

    const int total = static_cast<int>(fDataList.size());
    fErrFlag.reserve(fDataList.size());
    // The first record has no predecessor: it gets its flag but is never a hole or a suspect.
    fErrFlag.push_back(fDataList.front().ErFlag);
    const bool threeTemps = DeviceType == dNuvar3 || DeviceType == dNuvar4;
    int holes = 0;
    for (int k = 1; k < total; ++k) {
        const TCheckRecord& prev = fDataList[static_cast<size_t>(k - 1)];
        const TCheckRecord& m = fDataList[static_cast<size_t>(k)];
        fErrFlag.push_back(m.ErFlag);
        // A hole is a gap of more than 17 whole minutes: 17 min 59 s is not one, 18 min is.
        if (MsBetween(prev.dateTime, m.dateTime) / 60'000 > 17) {
            fHoleLog.push_back(static_cast<uint32_t>(k));
            ++holes;
        }
        // A rise of more than 80 from the previous record, or a value below -80, is suspect; a
        // fall is caught only by the -80 floor.
        bool suspect = m.t1 - prev.t1 > 80 || m.t1 < -80;
        if (threeTemps)
            suspect =
                suspect || m.t2 - prev.t2 > 80 || m.t2 < -80 || m.t3 - prev.t3 > 80 || m.t3 < -80;
        // Humidity below 10 counts for every kind except dTermoChron.
        if (DeviceType != dTermoChron) suspect = suspect || m.hum < 10;
        if (suspect) fSusp.push_back(static_cast<uint32_t>(k));
        // A cancel leaves fErrFlag shorter than the list; DateOrder, RowCount and the table then
        // cover only the records visited.
        if (Progress && !Progress(k, total - 1)) break;
    }
    return holes;
}

std::vector<uint32_t> TBuildModel::DateOrder() const {
    // Sorting (time, position) pairs keeps the times beside the keys: one pass over contiguous
    // memory instead of a look-up per comparison; the position breaks ties as the key does.
    std::vector<std::pair<TDateTime, uint32_t>> keyed(fErrFlag.size());
    for (size_t i = 0; i < keyed.size(); ++i)
        keyed[i] = {fDataList[i].dateTime, static_cast<uint32_t>(i)};
    // Pairs compare by time, then position, so equal times keep their list order.
    std::sort(keyed.begin(), keyed.end());
    std::vector<uint32_t> order(keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i)
        order[i] = keyed[i].second;
    return order;
}

int TBuildModel::FindDuplicates() {
    TraceMsg("build.kmMereni: " + std::to_string(RowCount()) + " rows");
    const auto order = DateOrder();
    int count = 0;
    for (size_t k = 1; k < order.size(); ++k) {
        const TDateTime t = fDataList[order[k]].dateTime;
        const TDateTime before = fDataList[order[k - 1]].dateTime;
        // Neighbours in time order less than 1 s apart make the later one a duplicate; three
        // records at one time give two. The flag goes into fErrFlag only; fDataList keeps its
        // ErFlag.
        if (MsBetween(before, t) < 1000) {
            fErrFlag[order[k]] = kDuplicateFlag;
            fDupLog.emplace_back(order[k], order[k - 1]);
            ++count;
        }
    }
    return count;
}

void TBuildModel::RemoveDuplicates() {
    // Records are never erased: the mark makes RowCount, InTable and the saved file skip the
    // flagged ones.
    if (std::find(fErrFlag.begin(), fErrFlag.end(), kDuplicateFlag) == fErrFlag.end()) return;
    TraceMsg("TfBuild.Removeduplicity");
    fDuplicatesRemoved = true;
}

size_t TBuildModel::RowCount() const {
    if (!fDuplicatesRemoved) return fErrFlag.size();
    return fErrFlag.size() -
           static_cast<size_t>(std::count(fErrFlag.begin(), fErrFlag.end(), kDuplicateFlag));
}

bool TBuildModel::InTable(size_t i) const {
    return !fDuplicatesRemoved || fErrFlag[i] != kDuplicateFlag;
}

TMereniRow TBuildModel::LineRow(size_t i) const {
    const TCheckRecord& r = fDataList[i];
    TMereniRow row;
    // pkey is the 1-based position in the list, duplicates included.
    row.pkey = static_cast<int32_t>(i + 1);
    row.idx = r.idx;
    row.datetime = r.dateTime;
    // gtm and mvs are narrowed to 16 bits for the row.
    row.gtm = static_cast<int16_t>(r.gtm);
    row.t1 = r.t1;
    row.t2 = r.t2;
    row.t3 = r.t3;
    row.hum = r.hum;
    row.mvs = static_cast<int16_t>(r.mvs);
    row.Mode = r.fMode;
    row.ErrFlag = fErrFlag[i];
    return row;
}

std::vector<TMereniRow> TBuildModel::Table() const {
    TMereniTable table;
    table.DeleteIndex(TMereniTable::kPkeyIdx);
    table.DeleteIndex(TMereniTable::kHumIdx);
    TMereni m;
    m.serial = fSerial;
    for (size_t i = 0; i < fErrFlag.size(); ++i) {
        const TCheckRecord& r = fDataList[i];
        m.idx = r.idx;
        m.dateTime = r.dateTime;
        m.gtm = r.gtm;
        m.t1 = r.t1;
        m.t2 = r.t2;
        m.t3 = r.t3;
        m.hum = r.hum;
        m.mvs = r.mvs;
        m.fMode = r.fMode;
        m.ErFlag = static_cast<uint8_t>(fErrFlag[i]);
        // Each record goes through the data module, duplicates too, so table row i stays record i
        // and InTable can filter by position afterwards.
        fDmd.AppendToMereni(oAppend, m, table);
    }
    std::vector<TMereniRow> rows;
    rows.reserve(RowCount());
    for (size_t i = 0; i < table.RecordCount(); ++i)
        if (InTable(i)) rows.push_back(table.Row(i));
    return rows;
}

void TBuildModel::SaveTable(const std::string& target) {
    // One text, not a list of lines: a line's own allocation would double what it takes.
    auto format = [this](const Tdmd& dmd, size_t from, size_t to) {
        std::string text;
        // An empty slice formats nothing and never reads LineRow(from).
        if (from >= to) return text;
        // Room for every line at once, from the length of the first: a growing text of a full
        // memory would be copied again and again.
        const size_t first = dmd.FormatLineSimple(LineRow(from), false).size();
        // Lines of the slice times the first line plus CRLF, an eighth more and 256 spare: 1000
        // lines of 60 characters reserve 1000 * 62 * 9 / 8 + 256 = 70,006 bytes.
        text.reserve((to - from) * (first + 2) * 9 / 8 + 256);
        for (size_t i = from; i < to; ++i)
            if (InTable(i)) {
                text += dmd.FormatLineSimple(LineRow(i), false);
                text += "\r\n";
            }
        return text;
    };
    // Slices of a full memory on several threads. The data module formats a line under its
    // lock, so each other thread formats with a module of its own that has the same formats.
    const std::string dateTimeFormat = fDmd.DateTimeFormat();
    const std::string floatSeparator = fDmd.FloatSeparator();
    ReplaceTextFile(target, FormatInSlices(fErrFlag.size(), [&](size_t t, size_t from, size_t to) {
                        // Slice 0 uses the shared module; each other slice builds its own with the
                        // date-time format and decimal separator read once before the threads
                        // start.
                        if (t == 0) return format(fDmd, from, to);
                        Tdmd dmd;
                        dmd.SetDateTimeFormat(dateTimeFormat);
                        dmd.SetFloatSeparator(floatSeparator);
                        return format(dmd, from, to);
                    }));
}

} // namespace nuvar
