#include "viewer/build.h"

#include "core/datetime.h"
#include "store/data_module.h"
#include "store/text_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace nuvar {

namespace {
constexpr int kDuplicateFlag = 200;

// Whole milliseconds between two date-times, so that whole seconds and minutes compare exactly.
int64_t MsBetween(TDateTime from, TDateTime to) {
    const double ms = std::round((to - from) * 86'400'000.0);
    if (!(std::fabs(ms) < 9e18))
        return ms < 0 ? std::numeric_limits<int64_t>::min() / 2
                      : std::numeric_limits<int64_t>::max() / 2;
    return static_cast<int64_t>(ms);
}

int WholeMinutesBetween(TDateTime a, TDateTime b) {
    const int64_t minutes = std::llabs(MsBetween(a, b)) / 60'000;
    return static_cast<int>(std::min<int64_t>(minutes, std::numeric_limits<int>::max()));
}

std::string Printf(const char* fmt, auto... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

std::string Stamp(TDateTime t) {
    return FormatDateTime("yyyy.mm.dd hh:nn", t);
}
} // namespace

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

TBuildModel::TBuildModel(Tdmd& dmd) : fDmd(dmd) {}

void TBuildModel::SetDataList(const std::vector<TMereni>& list) {
    std::vector<TCheckRecord> records;
    records.reserve(list.size());
    for (const TMereni& m : list)
        records.push_back(CheckRecordOf(m));
    SetDataList({list.empty() ? std::string() : list.front().serial, std::move(records)});
}

void TBuildModel::SetDataList(TCheckList list) {
    fDataList = std::move(list.Records);
    fSerial = std::move(list.Serial);
    fHaveDataList = true;
    fCaption = Printf("Serial: %s / Total events: %d", fDataList.empty() ? "" : fSerial.c_str(),
                      static_cast<int>(fDataList.size()));
}

TMereni TBuildModel::Suspect(const TCheckRecord& r) const {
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

void TBuildModel::Add(bool passed, std::string subject, std::string detail) {
    fResults.push_back(
        {0, static_cast<uint8_t>(passed ? 1 : 0), std::move(subject), std::move(detail)});
}

void TBuildModel::TraceMsg(const std::string& s) const {
    if (Trace) Trace(s);
}

std::string TBuildModel::DupFreeFile() const {
    std::string folder = DataFolder;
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
        int m = WholeMinutesBetween(last.dateTime, now());
        Add(m < 15, "Last event", Printf("before %d min.", m));
        m = WholeMinutesBetween(LastFileEvent.dateTime, now());
        Add(m <= 60, "Last saved event", Printf("before %d min.", m));
    }

    const double gap = std::round((last.dateTime - beforeLast.dateTime) * 1440.0);
    const int i = std::fabs(gap) < 1e9 ? static_cast<int>(gap) : -1;
    Add(IntervalMatchesMode(i, beforeLast.fMode), "Between measures", Printf("%d min", i));

    const int h = FindHoles();
    Add(h == 0, "Missing data", Printf("%d holes in data", h));

    const int d = FindDuplicates();
    Add(d == 0, "Redundant data", Printf("%d duplicit events", d));
    if (d > 0) {
        Add(true, "Redundant data", "Remove duplicities: /_" + DataFile);
        RemoveDuplicates();
        const std::string target = DupFreeFile();
        TraceMsg("save dup free: " + target);
        SaveTable(target);
    }

    const int s = static_cast<int>(fSuspList.size());
    Add(s == 0, "Suspect T or Hum", Printf("%d events", s));
    return fResults;
}

int TBuildModel::FindHoles() {
    fRows.clear();
    fLog.clear();
    fSuspList.clear();
    if (fDataList.empty()) return 0;

    TMereniTable table;
    table.DeleteIndex(TMereniTable::kPkeyIdx);
    table.DeleteIndex(TMereniTable::kHumIdx);
    const int total = static_cast<int>(fDataList.size());
    // One whole record carries each light one into the table.
    TMereni row;
    row.serial = fSerial;
    const auto append = [&](const TCheckRecord& r) {
        row.idx = r.idx;
        row.dateTime = r.dateTime;
        row.gtm = r.gtm;
        row.t1 = r.t1;
        row.t2 = r.t2;
        row.t3 = r.t3;
        row.hum = r.hum;
        row.mvs = r.mvs;
        row.fMode = r.fMode;
        row.ErFlag = r.ErFlag;
        fDmd.AppendToMereni(oAppend, row, table);
    };
    TCheckRecord prev = fDataList.front();
    append(prev);
    const bool threeTemps = DeviceType == dNuvar3 || DeviceType == dNuvar4;
    int holes = 0;
    for (int k = 1; k < total; ++k) {
        const TCheckRecord& m = fDataList[static_cast<size_t>(k)];
        append(m);
        if (MsBetween(prev.dateTime, m.dateTime) / 60'000 > 17) {
            fLog.push_back("m1:" + Stamp(prev.dateTime) + "  m2:" + Stamp(m.dateTime));
            ++holes;
        }
        bool suspect = m.t1 - prev.t1 > 80 || m.t1 < -80;
        if (threeTemps)
            suspect =
                suspect || m.t2 - prev.t2 > 80 || m.t2 < -80 || m.t3 - prev.t3 > 80 || m.t3 < -80;
        if (DeviceType != dTermoChron) suspect = suspect || m.hum < 10;
        if (suspect) fSuspList.push_back(Suspect(m));
        prev = m;
        if (Progress && !Progress(k, total - 1)) break;
    }
    fRows = table.Rows();
    return holes;
}

std::vector<size_t> TBuildModel::DateOrder() const {
    std::vector<size_t> order(fRows.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (fRows[a].datetime != fRows[b].datetime) return fRows[a].datetime < fRows[b].datetime;
        return fRows[a].pkey < fRows[b].pkey;
    });
    return order;
}

int TBuildModel::FindDuplicates() {
    TraceMsg("build.kmMereni: " + std::to_string(fRows.size()) + " rows");
    const auto order = DateOrder();
    int count = 0;
    for (size_t k = 1; k < order.size(); ++k) {
        TMereniRow& row = fRows[order[k]];
        const TMereniRow& before = fRows[order[k - 1]];
        if (MsBetween(before.datetime, row.datetime) < 1000) {
            row.ErrFlag = kDuplicateFlag;
            fLog.push_back("duplicita :" + Stamp(row.datetime));
            fLog.push_back(Stamp(before.datetime));
            fLog.emplace_back();
            ++count;
        }
    }
    return count;
}

void TBuildModel::RemoveDuplicates() {
    const auto flagged = [](const TMereniRow& r) { return r.ErrFlag == kDuplicateFlag; };
    if (std::none_of(fRows.begin(), fRows.end(), flagged)) return;
    TraceMsg("TfBuild.Removeduplicity");
    std::erase_if(fRows, flagged);
}

void TBuildModel::SaveTable(const std::string& target) {
    std::vector<const TMereniRow*> byKey;
    byKey.reserve(fRows.size());
    for (const auto& r : fRows)
        byKey.push_back(&r);
    std::stable_sort(byKey.begin(), byKey.end(),
                     [](const TMereniRow* a, const TMereniRow* b) { return a->pkey < b->pkey; });
    std::vector<std::string> lines;
    lines.reserve(byKey.size());
    for (const auto* r : byKey)
        lines.push_back(fDmd.FormatLineSimple(*r, false));
    ReplaceTextFile(target, JoinLinesCrLf(lines));
}

} // namespace nuvar
