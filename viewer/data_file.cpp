#include "viewer/data_file.h"

#include "core/datetime.h"
#include "core/format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace nuvar {

namespace {
bool IsBlankLine(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') return false;
    return true;
}

int IntOr(std::string_view s, int fallback) {
    int v = 0;
    return TryParseInt(s, v) ? v : fallback;
}
} // namespace

void SplitTextLines(std::string content, TTextLines& out) {
    out.buffer = std::move(content);
    out.lines.clear();
    const std::string_view all(out.buffer);
    out.lines.reserve(all.size() / 40 + 1);
    size_t start = 0;
    while (start < all.size()) {
        const void* hit = std::memchr(all.data() + start, '\n', all.size() - start);
        const size_t end =
            hit ? static_cast<size_t>(static_cast<const char*>(hit) - all.data()) : all.size();
        size_t len = end - start;
        if (len > 0 && all[start + len - 1] == '\r') --len;
        out.lines.push_back(all.substr(start, len));
        start = end + 1;
    }
}

void ReadTextFile(const std::string& path, TTextLines& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("Cannot open file " + path);
    std::string content;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        if (size > 0) content.reserve(static_cast<size_t>(size));
        std::fseek(f, 0, SEEK_SET);
    }
    char chunk[1 << 16];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        content.append(chunk, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw std::runtime_error("Cannot read file " + path);
    SplitTextLines(std::move(content), out);
}

TLineResult ParseDataLine(std::string_view line, const TDateFormat& format, TMereni& m,
                          TTickRange& ticks) {
    TLineFields f;
    SplitLine(line, f);
    if (f.count < 2 && IsBlankLine(line)) return lrEmpty;
    // A cut line would have to borrow the missing values from the line before it.
    if (f.count < 8) return lrShort;

    TDateTime dt = 0;
    TDateParts p;
    if (ParseDateTimeText(f[1], format, dt, &p)) {
        if (dt > 3000) m.dateTime = dt;
    } else {
        p = DecodeDateTime(0);
    }
    m.year = static_cast<uint16_t>(p.year);
    m.month = static_cast<uint8_t>(p.month);
    m.day = static_cast<uint8_t>(p.day);
    m.hh = static_cast<uint8_t>(p.hour);
    m.mm = static_cast<uint8_t>(p.minute);
    m.ss = static_cast<uint8_t>(p.second);

    m.gtm = IntOr(f[2], 0);

    char sep = '.';
    double* temps[3] = {&m.t1, &m.t2, &m.t3};
    for (size_t i = 0; i < 3; ++i)
        if (!ParseNumber(f[3 + i], sep, *temps[i])) *temps[i] = -100.0;

    m.hum = IntOr(f[6], 0);
    if (m.hum > 0) {
        ticks.fMinTick = std::min(ticks.fMinTick, m.hum);
        ticks.fmaxTick = std::max(ticks.fmaxTick, m.hum);
    }
    m.mvs = IntOr(f[7], 0);
    m.ErFlag = 0;
    int flags = 0;
    if (f.count > 8 && TryParseInt(f[8], flags) && flags > 0)
        m.ErFlag = static_cast<uint8_t>(flags);
    return lrRecord;
}

TDeviceType DeviceTypeFromMvs(int32_t mvs) {
    if (mvs > 200) {
        const int kind = mvs - 200;
        // Markers beyond the known kinds name no kind at all.
        return kind <= static_cast<int>(d97) ? static_cast<TDeviceType>(kind) : dUnknown;
    }
    return dNuvar3;
}

std::string_view DevIdText(TDeviceType kind) {
    switch (kind) {
    case dUnknown:
        return "Unkn";
    case dNuvar3:
        return "Nuv3";
    case dNuvar4:
        return "Nuv4";
    case dKelmor:
        return "Kelmor";
    case dTermoChron:
        return "Ther";
    case dAD:
        return "denH";
    case dAdMicro:
        return "denU";
    case d97:
        return "Nu97";
    }
    return "Unkn";
}

std::string SerialOfFileName(std::string_view fileName) {
    const size_t slash = fileName.rfind('/');
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    const size_t p = fileName.find("data_");
    if (p == std::string_view::npos) return {};
    return std::string(fileName.substr(p + 5, 8));
}

TFileSummary SummariseLines(const std::vector<std::string_view>& lines, TDateFormat& format,
                            const std::function<void(const std::string&)>* trace) {
    TFileSummary s;
    if (lines.size() < 2) return s;
    TLineFields first;
    SplitLine(lines[0], first);
    if (first.count < 2) return s;

    TDateFormat fmt = format;
    if (!DetectDateFormat(lines, fmt, trace)) GuessDateFormat(first[1], fmt);
    format = fmt;

    TDateTime dt = 0;
    s.dataFrom = ParseDateTimeText(first[1], fmt, dt) ? dt : 0;

    size_t last = lines.size() - 1;
    while (last > 1 && IsBlankLine(lines[last]))
        --last;
    TLineFields lastFields;
    SplitLine(lines[last], lastFields);
    if (lastFields.count < 2) return s;
    s.dataInto = ParseDateTimeText(lastFields[1], fmt, dt) ? dt : 0;

    // The kind comes from the first complete line; a cut first line does not hide it.
    TMereni m;
    TTickRange ticks;
    for (auto line : lines) {
        if (ParseDataLine(line, fmt, m, ticks) == lrRecord) {
            s.devType = DeviceTypeFromMvs(m.mvs);
            break;
        }
    }
    s.count = static_cast<int32_t>(lines.size());
    return s;
}

std::string FileCellText(const RFileItem& item, TFileColumn column) {
    auto date = [](TDateTime v, const char* pattern) {
        return v == 0 ? std::string() : FormatDateTime(pattern, v);
    };
    switch (column) {
    case fcSerial:
        return item.serial;
    case fcCount:
        return std::to_string(item.count);
    case fcFileName:
        return item.fileName;
    case fcDataFrom:
        return date(item.dataFrom, "dd.mm.yyyy");
    case fcDataInto:
        return date(item.dataInto, "dd.mm.yyyy");
    case fcCreated:
        return date(item.created, "dd.mm.yyyy hh:nn");
    case fcDevId:
        return std::string(DevIdText(item.devType));
    }
    return {};
}

namespace {
template <class T> int Sign(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}
} // namespace

int CompareFileItems(const RFileItem& a, const RFileItem& b, TFileColumn column) {
    switch (column) {
    case fcSerial:
        return Sign(IntOr(a.serial, 0), IntOr(b.serial, 0));
    case fcCount:
        return Sign(a.count, b.count);
    case fcFileName: {
        const int c = std::strcoll(a.fileName.c_str(), b.fileName.c_str());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case fcDataFrom:
        return Sign(a.dataFrom, b.dataFrom);
    case fcDataInto:
        return Sign(a.dataInto, b.dataInto);
    case fcCreated:
        return Sign(a.created, b.created);
    case fcDevId:
        return Sign(static_cast<int>(a.devType), static_cast<int>(b.devType));
    }
    return 0;
}

void SortFileRows(const std::vector<RFileItem>& items, std::vector<size_t>& rows,
                  TFileColumn column, bool ascending) {
    std::stable_sort(rows.begin(), rows.end(), [&](size_t x, size_t y) {
        const int c = CompareFileItems(items.at(x), items.at(y), column);
        return ascending ? c < 0 : c > 0;
    });
}

} // namespace nuvar
