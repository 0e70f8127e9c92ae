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
constexpr uint8_t kDuplicateFlag = 200;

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

std::vector<TMereni> TBuildModel::SuspList() const {
    std::vector<TMereni> list;
    list.reserve(fSuspList.size());
    for (const TCheckRecord& r : fSuspList)
        list.push_back(Suspect(r));
    return list;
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
    fLog.clear();
    fSuspList.clear();
    fErrFlag.clear();
    fDuplicatesRemoved = false;
    if (fDataList.empty()) return 0;

    const int total = static_cast<int>(fDataList.size());
    fErrFlag.reserve(fDataList.size());
    fErrFlag.push_back(fDataList.front().ErFlag);
    const bool threeTemps = DeviceType == dNuvar3 || DeviceType == dNuvar4;
    int holes = 0;
    for (int k = 1; k < total; ++k) {
        const TCheckRecord& prev = fDataList[static_cast<size_t>(k - 1)];
        const TCheckRecord& m = fDataList[static_cast<size_t>(k)];
        fErrFlag.push_back(m.ErFlag);
        if (MsBetween(prev.dateTime, m.dateTime) / 60'000 > 17) {
            fLog.push_back("m1:" + Stamp(prev.dateTime) + "  m2:" + Stamp(m.dateTime));
            ++holes;
        }
        bool suspect = m.t1 - prev.t1 > 80 || m.t1 < -80;
        if (threeTemps)
            suspect =
                suspect || m.t2 - prev.t2 > 80 || m.t2 < -80 || m.t3 - prev.t3 > 80 || m.t3 < -80;
        if (DeviceType != dTermoChron) suspect = suspect || m.hum < 10;
        if (suspect) fSuspList.push_back(m);
        if (Progress && !Progress(k, total - 1)) break;
    }
    return holes;
}

std::vector<uint32_t> TBuildModel::DateOrder() const {
    std::vector<uint32_t> order(fErrFlag.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return fDataList[a].dateTime < fDataList[b].dateTime;
    });
    return order;
}

int TBuildModel::FindDuplicates() {
    TraceMsg("build.kmMereni: " + std::to_string(RowCount()) + " rows");
    const auto order = DateOrder();
    int count = 0;
    for (size_t k = 1; k < order.size(); ++k) {
        const TDateTime t = fDataList[order[k]].dateTime;
        const TDateTime before = fDataList[order[k - 1]].dateTime;
        if (MsBetween(before, t) < 1000) {
            fErrFlag[order[k]] = kDuplicateFlag;
            fLog.push_back("duplicita :" + Stamp(t));
            fLog.push_back(Stamp(before));
            fLog.emplace_back();
            ++count;
        }
    }
    return count;
}

void TBuildModel::RemoveDuplicates() {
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
    row.pkey = static_cast<int32_t>(i + 1);
    row.idx = r.idx;
    row.datetime = r.dateTime;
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
        fDmd.AppendToMereni(oAppend, m, table);
    }
    std::vector<TMereniRow> rows;
    rows.reserve(RowCount());
    for (size_t i = 0; i < table.RecordCount(); ++i)
        if (InTable(i)) rows.push_back(table.Row(i));
    return rows;
}

void TBuildModel::SaveTable(const std::string& target) {
    std::vector<std::string> lines;
    lines.reserve(RowCount());
    for (size_t i = 0; i < fErrFlag.size(); ++i)
        if (InTable(i)) lines.push_back(fDmd.FormatLineSimple(LineRow(i), false));
    ReplaceTextFile(target, JoinLinesCrLf(lines));
}

} // namespace nuvar
