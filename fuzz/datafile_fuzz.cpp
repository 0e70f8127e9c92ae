// Data files as the viewer reads them back: summary, format detection and every line, with the
// fast number and field readers checked against the plain ones.
#include "core/format.h"
#include "viewer/data_file.h"
#include "viewer/date_format.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using namespace nuvar;

namespace {

// The fast reader sets sep from the text, and the general reader must then agree on success or
// failure.
void CheckNumber(std::string_view text) {
    char sep = '.';
    double fast = 0;
    const bool ok = ParseNumber(text, sep, fast);
    // The same text through the general reader with the separator it chose.
    double plain = 0;
    const bool plainOk = TryParseFloat(text, sep, plain);
    if (ok != plainOk) __builtin_trap();
    // memcmp compares bits, so 0.0 against -0.0 is a mismatch here though == would accept it, and
    // two NaNs match only with identical bits.
    if (ok && std::memcmp(&fast, &plain, sizeof fast) != 0) __builtin_trap();
}

// Rebuilds the fields by splitting on the detected separator; a trailing separator adds no empty
// field because the loop ends when start reaches the end: "a;b;" gives "a" and "b", while "a;;b"
// gives "a", "" and "b".
void CheckSplit(std::string_view line) {
    TLineFields f;
    SplitLine(line, f);
    const char sep = DetectFieldSeparator(line);
    std::vector<std::string_view> plain;
    size_t start = 0;
    while (start < line.size()) {
        const size_t p = line.find(sep, start);
        const size_t end = p == std::string_view::npos ? line.size() : p;
        plain.push_back(line.substr(start, end - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    // The count must match even past kMaxFields, but only the first kMaxFields fields are stored
    // and compared.
    if (f.count != plain.size()) __builtin_trap();
    for (size_t i = 0; i < plain.size() && i < TLineFields::kMaxFields; ++i)
        if (f[i] != plain[i]) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TTextLines text;
    SplitTextLines(std::string_view(reinterpret_cast<const char*>(data), size), text);

    TDateFormat format;
    // A date format error is swallowed; parsing below still runs with whatever format then holds.
    try {
        SummariseLines(text.lines, format);
        if (DetectDateFormat(text.lines, format)) {
            int seen = 0;
            for (auto part : format.Order)
                seen |= 1 << static_cast<int>(part);
            if (seen != 7) __builtin_trap(); // day, month and year once each
        }
    } catch (const EDateFormatError&) {
    }

    std::vector<TParsedLine> parsed;
    // One worker; the loop pairs parsed[i] with text.lines[i].
    ParseLinesParallel(text.lines, format, parsed, 1);
    TMereni m;
    TTickRange ticks;
    for (size_t i = 0; i < parsed.size(); ++i) {
        const TLineResult r = ApplyParsedLine(parsed[i], m, ticks);
        // The negated comparison also stops on a NaN date, which fails every comparison.
        if (r == lrRecord && parsed[i].dateParsed && !(parsed[i].dateTime >= -693594))
            __builtin_trap();
        CheckSplit(text.lines[i]);
        TLineFields f;
        SplitLine(text.lines[i], f);
        for (size_t k = 0; k < f.count && k < TLineFields::kMaxFields; ++k)
            CheckNumber(f[k]);
        GuessDateFormat(f[1], format);
    }
    // Once a maximum above zero is recorded, the minimum must not exceed it.
    if (ticks.fmaxTick > 0 && ticks.fMinTick > ticks.fmaxTick) __builtin_trap();
    return 0;
}
