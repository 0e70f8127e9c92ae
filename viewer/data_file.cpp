/*
 * Loads a data file into a TTextLines buffer and indexes its lines as string_views into that
 * buffer, using several threads for large texts. Each line is parsed into a TParsedLine and then
 * applied to a TMereni. For many lines, ParseLinesOrdered parses chunks on worker threads while
 * each consumer handles the finished chunks in order. The file list uses the rest: per-file
 * summaries, cell texts, comparison and sorting. The line views point into out.data, so every path
 * that reallocates the buffer clears or rebuilds out.lines.
 */
#include "viewer/data_file.h"

#include "core/datetime.h"
#include "core/format.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace nuvar {

namespace {
bool IsBlankLine(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') return false;
    return true;
}

int IntOr(std::string_view s, int fallback) {
    int v = 0;
    return ParseInteger(s, v) ? v : fallback;
}
} // namespace

namespace {
void IndexRange(std::string_view all, size_t start, size_t end,
                std::vector<std::string_view>& lines) {
    // Each '\n' ends a line and a trailing '\r' is dropped. A range ending in '\n' adds no empty
    // line after it; text without a final newline still gives its last partial line.
    while (start < end) {
        const void* hit = std::memchr(all.data() + start, '\n', end - start);
        const size_t stop =
            hit ? static_cast<size_t>(static_cast<const char*>(hit) - all.data()) : end;
        size_t len = stop - start;
        if (len > 0 && all[start + len - 1] == '\r') --len;
        lines.push_back(all.substr(start, len));
        start = stop + 1;
    }
}

void IndexLines(TTextLines& out) {
    out.lines.clear();
    const std::string_view all = out.Text();
    // cutLastLine records a text that does not end in a newline, for the cut-off warning.
    out.cutLastLine = !all.empty() && all.back() != '\n';
    constexpr size_t kPerThread = 4 << 20;
    // One thread per started 4 MiB, at most 8 and at most the hardware count: a 10 MiB text gives
    // 10/4+1 = 3.
    const size_t threads = std::min<size_t>(
        {std::max(1u, std::thread::hardware_concurrency()), 8, all.size() / kPerThread + 1});
    if (threads <= 1) {
        // The reserve assumes about 40 bytes per line; it is only a capacity hint.
        out.lines.reserve(all.size() / 40 + 1);
        IndexRange(all, 0, all.size(), out.lines);
        return;
    }
    // Pieces that start right after a line break, indexed side by side and joined in order.
    std::vector<size_t> cut(threads + 1, all.size());
    cut[0] = 0;
    for (size_t t = 1; t < threads; ++t) {
        // Each cut lands just after the first newline at or past an equal share, and never before
        // the previous cut. With no newline left, the cut is the end of the text and the later
        // pieces are empty.
        const size_t from = std::max(cut[t - 1], all.size() / threads * t);
        const size_t nl = all.find('\n', from);
        cut[t] = nl == std::string_view::npos ? all.size() : nl + 1;
    }
    std::vector<std::vector<std::string_view>> parts(threads);
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t)
        pool.emplace_back([&, t] {
            parts[t].reserve((cut[t + 1] - cut[t]) / 40 + 1);
            IndexRange(all, cut[t], cut[t + 1], parts[t]);
        });
    // The first piece is indexed on the calling thread; all threads are joined before parts is
    // read, and the parts are joined in order so line order is kept.
    parts[0].reserve(cut[1] / 40 + 1);
    IndexRange(all, 0, cut[1], parts[0]);
    for (auto& th : pool)
        th.join();
    size_t total = 0;
    for (const auto& p : parts)
        total += p.size();
    out.lines.reserve(total);
    for (const auto& p : parts)
        out.lines.insert(out.lines.end(), p.begin(), p.end());
}

// Room for at least `need` bytes, keeping the first `keep`.
void Reserve(TTextLines& out, size_t need, size_t keep) {
    // Growth at least doubles the capacity, so repeated appends copy the data only a logarithmic
    // number of times.
    if (need <= out.capacity) return;
    const size_t cap = std::max(need, out.capacity * 2);
    // make_unique_for_overwrite leaves the bytes uninitialised; only the first keep bytes are
    // carried over, and the old block is freed, which invalidates any line views into it.
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (keep > 0) std::memcpy(bigger.get(), out.data.get(), keep);
    out.data = std::move(bigger);
    out.capacity = cap;
}
} // namespace

void SplitTextLines(std::string_view content, TTextLines& out) {
    out.lines.clear();
    // The request of size+1 makes even empty content allocate a buffer.
    Reserve(out, content.size() + 1, 0);
    if (!content.empty()) std::memcpy(out.data.get(), content.data(), content.size());
    out.size = content.size();
    IndexLines(out);
}

void ReadTextFile(const std::string& path, TTextLines& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // The buffer and line index are left untouched when the file cannot be opened.
    if (!f) throw std::runtime_error("Cannot open file " + path);
    out.lines.clear();
    out.size = 0;
    // If seeking fails, there is no pre-sizing and the read loop grows the buffer as it goes.
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        // Room beyond the size for the read that finds the end: growing then would copy the
        // whole text into a block twice its size.
        if (size > 0) Reserve(out, static_cast<size_t>(size) + 4096 + 1, 0);
        std::fseek(f, 0, SEEK_SET);
    }
    bool failed = false;
    for (;;) {
        // The size can change while reading: read until the end, growing as needed.
        if (out.capacity - out.size < 4096) Reserve(out, out.size + (1 << 20), out.size);
        const size_t n = std::fread(out.data.get() + out.size, 1, out.capacity - out.size, f);
        out.size += n;
        // Only a zero-byte read ends the loop; ferror tells a read error from a normal end of
        // file.
        if (n == 0) {
            failed = std::ferror(f) != 0;
            break;
        }
    }
    std::fclose(f);
    if (failed) throw std::runtime_error("Cannot read file " + path);
    IndexLines(out);
}

TParsedLine ParseLineValues(std::string_view line, const TDateFormat& format) {
    TParsedLine r;
    TLineFields f;
    SplitLine(line, f);
    // A line with fewer than two fields is empty only if it holds nothing but whitespace;
    // otherwise it falls through to the short check.
    if (f.count < 2 && IsBlankLine(line)) {
        r.result = lrEmpty;
        return r;
    }
    // A cut line would have to borrow the missing values from the line before it.
    if (f.count < 8) {
        r.result = lrShort;
        return r;
    }
    r.result = lrRecord;
    TDateParts p;
    r.dateParsed = ParseDateTimeText(f[1], format, r.dateTime, &p);
    // An unparsed date gives the parts of date value 0, and dateParsed stays false so
    // ApplyParsedLine keeps the old dateTime.
    if (!r.dateParsed) p = DecodeDateTime(0);
    r.year = static_cast<uint16_t>(p.year);
    r.month = static_cast<uint8_t>(p.month);
    r.day = static_cast<uint8_t>(p.day);
    r.hh = static_cast<uint8_t>(p.hour);
    r.mm = static_cast<uint8_t>(p.minute);
    r.ss = static_cast<uint8_t>(p.second);

    // Field layout: 1 date, 2 gtm, 3 to 5 temperatures, 6 hum, 7 mvs or water content, 8 flags or
    // mvs.
    r.gtm = IntOr(f[2], 0);
    char sep = '.';
    double* temps[3] = {&r.t1, &r.t2, &r.t3};
    for (size_t i = 0; i < 3; ++i)
        if (!ParseNumber(f[3 + i], sep, *temps[i])) *temps[i] = -100.0;
    r.hum = IntOr(f[6], 0);
    // mvs is an integer; a number with decimals in its place is a calibrated copy's water
    // content, and the mvs follows it (such a line has no flags).
    double water = 0;
    // Example: fields 7 and 8 as "12.5" and "3" give water 12.5 and mvs 3, with ErFlag left unset.
    // A negative water value falls through and field 7 is then read as mvs.
    if (f.count > 8 && f[7].find_first_of(".,") != std::string_view::npos &&
        ParseNumber(f[7], sep, water) && water >= 0) {
        r.water = static_cast<float>(water);
        r.mvs = IntOr(f[8], 0);
        return r;
    }
    r.mvs = IntOr(f[7], 0);
    int flags = 0;
    // Only positive flags are stored; the cast keeps their low 8 bits.
    if (f.count > 8 && ParseInteger(f[8], flags) && flags > 0)
        r.ErFlag = static_cast<uint8_t>(flags);
    return r;
}

TLineResult ApplyParsedLine(const TParsedLine& r, TMereni& m, TTickRange& ticks) {
    // Empty and short lines leave m and ticks untouched.
    if (r.result != lrRecord) return r.result;
    // Values of 3000 or less keep the previous dateTime, though the date and time parts below are
    // still overwritten.
    if (r.dateParsed && r.dateTime > 3000) m.dateTime = r.dateTime;
    m.year = r.year;
    m.month = r.month;
    m.day = r.day;
    m.hh = r.hh;
    m.mm = r.mm;
    m.ss = r.ss;
    m.gtm = r.gtm;
    m.t1 = r.t1;
    m.t2 = r.t2;
    m.t3 = r.t3;
    m.hum = r.hum;
    // Zero or negative hum does not widen the tick range.
    if (m.hum > 0) {
        ticks.fMinTick = std::min(ticks.fMinTick, m.hum);
        ticks.fmaxTick = std::max(ticks.fmaxTick, m.hum);
    }
    m.mvs = r.mvs;
    m.ErFlag = r.ErFlag;
    // Water is read as a percentage: 12.5 becomes 0.125.
    m.v_full = r.water >= 0 ? r.water / 100.0 : 0.0;
    m.waterRead = r.water >= 0;
    return lrRecord;
}

TLineResult ParseDataLine(std::string_view line, const TDateFormat& format, TMereni& m,
                          TTickRange& ticks) {
    return ApplyParsedLine(ParseLineValues(line, format), m, ticks);
}

void ParseLinesParallel(const std::vector<std::string_view>& lines, const TDateFormat& format,
                        std::vector<TParsedLine>& out, unsigned threads) {
    // The consumer always accepts, so every line is parsed.
    ParseLinesOrdered(
        lines, format, out, [](size_t, size_t) { return true; }, threads);
}

void ParseLinesOrdered(const std::vector<std::string_view>& lines, const TDateFormat& format,
                       std::vector<TParsedLine>& out,
                       const std::function<bool(size_t from, size_t to)>& consume,
                       unsigned threads) {
    ParseLinesOrdered(lines, format, out, std::vector<TLineConsumer>{consume}, threads);
}

void ParseLinesOrdered(const std::vector<std::string_view>& lines, const TDateFormat& format,
                       std::vector<TParsedLine>& out, const std::vector<TLineConsumer>& consumers,
                       unsigned threads) {
    const size_t n = lines.size();
    // out is resized up front, so each worker writes only its own chunk's slots and no locking is
    // needed for out.
    out.resize(n);
    constexpr size_t kChunk = 8192;
    // Example: 20000 lines give 3 chunks, [0,8192), [8192,16384) and [16384,20000). No lines give
    // zero chunks and the sequential path, which then does nothing.
    const size_t chunks = (n + kChunk - 1) / kChunk;
    auto range = [&](size_t c) { return std::pair{c * kChunk, std::min(n, (c + 1) * kChunk)}; };
    auto parse = [&](size_t c) {
        const auto [from, to] = range(c);
        for (size_t i = from; i < to; ++i)
            out[i] = ParseLineValues(lines[i], format);
    };
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<size_t>({threads, 8, chunks}));
    // Sequential path: each chunk is parsed, then every consumer runs on it in turn; a false from
    // any consumer stops everything.
    if (threads <= 1) {
        for (size_t c = 0; c < chunks; ++c) {
            parse(c);
            const auto [from, to] = range(c);
            for (const auto& consume : consumers)
                if (!consume(from, to)) return;
        }
        return;
    }

    // Workers take chunks in order. Every consumer walks the finished chunks in order on its
    // own thread (the first on this one) while later chunks are still being parsed.
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[chunks]);
    for (size_t c = 0; c < chunks; ++c)
        done[c].store(false, std::memory_order_relaxed);
    std::mutex lock;
    std::condition_variable finished;
    auto halt = [&] {
        {
            std::lock_guard g(lock);
            stop = true;
        }
        finished.notify_all();
    };
    auto worker = [&] {
        // next++ hands out chunks in increasing order, so the chunk a consumer waits for is the
        // next one any worker takes. Setting stop makes workers quit before their next chunk.
        for (size_t c; !stop.load(std::memory_order_relaxed) && (c = next++) < chunks;) {
            parse(c);
            {
                // done is set under the lock so a consumer cannot check the predicate, miss this
                // notify and then sleep forever.
                std::lock_guard g(lock);
                done[c].store(true, std::memory_order_release);
            }
            finished.notify_all();
        }
    };
    auto walk = [&](const TLineConsumer& consume) {
        for (size_t c = 0; c < chunks; ++c) {
            // Without the lock when the chunk is already done; the lock and wait are needed only
            // when it is not.
            if (!done[c].load(std::memory_order_acquire)) {
                std::unique_lock g(lock);
                finished.wait(g, [&] { return done[c].load(std::memory_order_acquire) || stop; });
                // Woken by stop without the chunk finished: give up.
                if (!done[c].load(std::memory_order_acquire)) return;
            }
            // Another consumer's halt or failure ends this walk too, even for finished chunks.
            if (stop.load(std::memory_order_relaxed)) return;
            const auto [from, to] = range(c);
            // A false from one consumer stops the workers and every other consumer.
            if (!consume(from, to)) {
                halt();
                return;
            }
        }
    };

    std::vector<std::thread> pool;
    std::exception_ptr failure;
    std::mutex failureLock;
    // The destructor halts and joins every thread still in pool on any exit, including an
    // exception from the first consumer, so no thread outlives the locals it captured.
    struct TJoin {
        std::vector<std::thread>& pool;
        std::function<void()> halt;
        ~TJoin() {
            halt();
            for (auto& t : pool)
                t.join();
        }
    } join{pool, halt};
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(worker);
    // Consumers after the first each walk on their own thread and may run at the same time as one
    // another. Only the first exception is kept, and it halts the rest.
    for (size_t k = 1; k < consumers.size(); ++k)
        pool.emplace_back([&, k] {
            try {
                walk(consumers[k]);
            } catch (...) {
                std::lock_guard g(failureLock);
                if (!failure) failure = std::current_exception();
                halt();
            }
        });
    // The first consumer runs on the calling thread; an exception from it propagates after TJoin
    // has joined every thread.
    walk(consumers.front());
    // The other consumers finish their walk before the result counts.
    for (size_t k = 0; k + 1 < consumers.size(); ++k) {
        // Consumer threads were added after the workers, so popping from the back joins exactly
        // them and leaves the workers to TJoin.
        pool.back().join();
        pool.pop_back();
    }
    if (failure) std::rethrow_exception(failure);
}

TDeviceType DeviceTypeFromMvs(int32_t mvs) {
    // Above 200 the value is read as 200 plus a kind: 202 gives kind 2. Values of 200 or less give
    // dNuvar3.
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
    // Reached only for values outside the listed enumerators.
    return "Unkn";
}

std::string SerialOfFileName(std::string_view fileName) {
    // The directory part is dropped by the last '/'. Up to 8 characters follow the first "data_":
    // "logs/data_94201234_1.csv" gives "94201234", and a shorter rest gives fewer.
    const size_t slash = fileName.rfind('/');
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    const size_t p = fileName.find("data_");
    if (p == std::string_view::npos) return {};
    return std::string(fileName.substr(p + 5, 8));
}

std::string CutLastLineWarning(std::string_view fileName) {
    return std::string(fileName) + ": the last line has no line end: the file may be cut off";
}

TFileSummary SummariseLines(const std::vector<std::string_view>& lines, TDateFormat& format,
                            const std::function<void(const std::string&)>* trace) {
    TFileSummary s;
    // Fewer than two lines, or a first line with fewer than two fields, give a default summary.
    if (lines.size() < 2) return s;
    TLineFields first;
    SplitLine(lines[0], first);
    if (first.count < 2) return s;

    TDateFormat fmt = format;
    // Detection looks at all the lines; failing that, the format is guessed from the first line's
    // date field. Either way the result is written back to the caller's format.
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
    // m and ticks are scratch: only the device type of the first full record is kept.
    for (auto line : lines) {
        if (ParseDataLine(line, fmt, m, ticks) == lrRecord) {
            s.devType = DeviceTypeFromMvs(m.mvs);
            break;
        }
    }
    // count is every line, blank and short ones included.
    s.count = static_cast<int32_t>(lines.size());
    return s;
}

std::string FileCellText(const RFileItem& item, TFileColumn column) {
    auto date = [](TDateTime v, const char* pattern) {
        // A zero date is shown as an empty cell, not as the zero date's text.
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
        // Serials are compared as numbers; a serial that is not a number counts as 0.
        return Sign(IntOr(a.serial, 0), IntOr(b.serial, 0));
    case fcCount:
        return Sign(a.count, b.count);
    case fcFileName: {
        // File names use strcoll, so their order follows the current locale.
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
    // Only the row indices are sorted. The sort is stable, so rows with equal keys keep the order
    // of an earlier sort. Descending order tests c > 0 instead of reversing, which keeps ties
    // stable as well; items.at throws on an index out of range.
    std::stable_sort(rows.begin(), rows.end(), [&](size_t x, size_t y) {
        const int c = CompareFileItems(items.at(x), items.at(y), column);
        return ascending ? c < 0 : c > 0;
    });
}

} // namespace nuvar
