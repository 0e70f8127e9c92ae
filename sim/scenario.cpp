/*
 * Turns scenario text into a TScenario: optional top-level keys, then [adapter], [logger],
 * [faults] and [timing] sections of KEY = VALUE lines. Built-in scenarios are held as text in the
 * same format and are looked up by name before a file of that name is tried. The parser counts
 * lines, so every rejected value throws EScenarioError naming the scenario and line. Each [logger]
 * line appends a new logger definition, and the keys after it fill the last one. Helpers map kinds
 * to names and modes to measuring intervals, and decide whether the chip timing model is on.
 */
#include "sim/scenario.h"

#include "core/datetime.h"
#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nuvar::sim {

namespace {

// Built-in scenarios, in the same format as scenario files. History dates are relative to the
// day the simulator starts, so battery and memory estimates stay plausible.
struct TBuiltin {
    // Matched exactly, case included, by BuiltinScenarioText and LoadScenario.
    const char* name;
    // Parsed exactly like a file; a negative start counts days back from the simulator's start.
    const char* text;
};

// The order here is the order of BuiltinScenarioNames and of the list in LoadScenario's error;
// "demo" is the one loaded when no name is given.
const TBuiltin kBuiltins[] = {
    {"qlr4", R"(# A soil logger of the fourth generation with ten days of 15-minute records.
[logger]
kind = qlr4
serial = 94000101
firmware = 1.62
start = -10
days = 10
mode = 01
bookmark = day 7
)"},
    {"qlr3", R"(# A soil logger of the third generation.
[logger]
kind = qlr3
serial = 93000201
firmware = 1.45
hw = 52
start = -6
days = 6
mode = 02
bookmark = day 3
)"},
    {"thermo", R"(# A thermometer-only logger.
[logger]
kind = thermo
serial = 91000301
firmware = 1.58
start = -5
days = 5
mode = 00
values = 18.5 0 0 0
)"},
    {"dendro", R"(# A dendrometer with its AD converter.
[logger]
kind = dendro
serial = 92000401
firmware = 1.58
start = -8
days = 8
mode = 01
values = 16.25 0 0 15000
ad = 3A98
)"},
    {"monitor", R"(# A soil logger whose moisture word swings while it is watched live.
[logger]
kind = qlr4
serial = 94000801
start = -1
days = 1
ad_wave = 300 20
)"},
    {"qlr97", R"(# An NB-IoT logger "97".
[logger]
kind = qlr97
serial = 97000501
firmware = 1.70
hw = 97
start = -4
days = 4
mode = 01
status97 = P02E240501F250501
)"},
    {"full", R"(# A soil logger whose memory holds all 524288 cells; its last cell is written.
[logger]
kind = qlr4
serial = 94000601
start = 2011-01-01
full = yes
mode = 01
)"},
    {"modechange", R"(# Mode changes that change the rhythm, an erased stretch and a special record.
[logger]
kind = qlr4
serial = 94000701
start = -12
days = 12
mode = 01
change = 3 12:00 04
change = 7 06:30 00
erased = 5 08:00 40
special = 2 10:00 0007 0000000000A1
bookmark = day 9
)"},
    {"zero", R"(# A stretch of zero-written cells in the middle of the memory.
[logger]
kind = qlr4
serial = 94000801
start = -4
days = 4
mode = 01
zero = 2 14:00 3
)"},
    {"kelmor", R"(# A soil logger in the Kelmor experiment mode: records with seconds.
[logger]
kind = qlr4
serial = 94000901
start = -1
days = 0.05
mode = 28
interval = 10
)"},
    {"seek",
     R"(# Five weeks for the search by date: the rhythm changes inside a day twice, the logger
# was off for two and a half days, a stretch is erased, and the data ends two days before today.
[logger]
kind = qlr4
serial = 94001101
start = -37
days = 35
mode = 01
change = 9 13:30 04
change = 22 07:15 00
gap = 14 16:00 2.5
erased = 27 11:00 30
special = 5 10:00 0007 0000000000A1
bookmark = day 30
)"},
    {"seekfull", R"(# A whole memory (524288 cells) with two mode changes, for the search by date.
[logger]
kind = qlr4
serial = 94001201
start = 2013-01-01
full = yes
mode = 00
change = 1000 10:00 01
change = 4000 18:30 04
)"},
    {"live",
     R"(# A soil logger that goes on measuring while it is in contact: a record every 50 ms of
# real time at its rhythm, so that records are written while it is read.
[logger]
kind = qlr4
serial = 94000111
start = -10
days = 5
bookmark = day 3
live = 50
)"},
    {"empty", R"(# A logger with nothing in its memory.
[logger]
kind = qlr4
serial = 94001001
)"},
    {"production", R"(# A new logger for the production loop: no serial in its header.
[logger]
kind = qlr4
serial = 00000000
new = yes
)"},
    {"demo",
     R"(# Three loggers put on the adapter one after another; each leaves after its download.
cycle = yes
[logger]
kind = qlr4
serial = 94000101
start = -10
days = 10
bookmark = day 7
leave_after_download = yes
[logger]
kind = thermo
serial = 91000301
start = -5
days = 5
mode = 00
values = 18.5 0 0 0
leave_after_download = yes
[logger]
kind = dendro
serial = 92000401
start = -8
days = 8
values = 16.25 0 0 15000
leave_after_download = yes
)"},
};

// Splits on whitespace, with runs of blanks collapsed; an empty or blank string gives no words.
std::vector<std::string> Words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;)
        w.push_back(x);
    return w;
}

// "\t" a tab, "\s" a blank, "\\" a backslash: texts that a word of the scenario cannot hold.
std::string Unescape(const std::string& s) {
    // A backslash followed by any other character yields that character, so "\\" gives one
    // backslash and "a\sb" gives "a b"; a lone backslash at the very end is kept as it is.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            out += c == 't' ? '\t' : c == 's' ? ' ' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Holds the scenario name and the current line so that each check can throw an error that points
// at its line.
class TParser {
public:
    TParser(const std::string& name) : fName(name) {}

    // Message form is NAME:LINE: MSG, with the line of the text being parsed (1-based).
    [[noreturn]] void Fail(const std::string& msg) const {
        throw EScenarioError(fName + ":" + std::to_string(fLine) + ": " + msg);
    }

    // Case-insensitive, so "Yes" and "ON" are accepted; any other word fails.
    bool Bool(const std::string& v) const {
        const std::string l = LowerCase(v);
        if (l == "yes" || l == "on" || l == "true" || l == "1") return true;
        if (l == "no" || l == "off" || l == "false" || l == "0") return false;
        Fail("expected yes or no, got \"" + v + "\"");
    }
    // Requires stoll to use every character, so "12x" or "1.5" fail; empty text and overflow throw
    // inside stoll and end in the same Fail.
    long long Int(const std::string& v, long long lo, long long hi) const {
        try {
            size_t used = 0;
            const long long x = std::stoll(v, &used, 10);
            if (used == v.size() && x >= lo && x <= hi) return x;
        } catch (const std::exception&) {
        }
        Fail("expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
             ", got \"" + v + "\"");
    }
    // A leading '$' is dropped, so "$3A98" and "3A98" both give 15000; a bare "$" leaves nothing
    // and fails.
    unsigned long Hex(const std::string& v, unsigned long hi) const {
        std::string t = v;
        if (!t.empty() && t[0] == '$') t.erase(0, 1);
        try {
            size_t used = 0;
            const unsigned long x = std::stoul(t, &used, 16);
            if (!t.empty() && used == t.size() && x <= hi) return x;
        } catch (const std::exception&) {
        }
        Fail("expected a hexadecimal number, got \"" + v + "\"");
    }
    // Like Int, the whole text must be consumed and the value must lie within lo..hi.
    double Real(const std::string& v, double lo, double hi) const {
        try {
            size_t used = 0;
            const double x = std::stod(v, &used);
            if (used == v.size() && x >= lo && x <= hi) return x;
        } catch (const std::exception&) {
        }
        Fail("expected a number, got \"" + v + "\"");
    }
    // "DAY HH:MM": an offset in days from the start of the history.
    double Moment(const std::vector<std::string>& w, size_t& i) const {
        if (i + 2 > w.size()) Fail("expected DAY HH:MM");
        const double day = Real(w[i], 0, 100000);
        const std::string& t = w[i + 1];
        const auto colon = t.find(':');
        if (colon == std::string::npos) Fail("expected HH:MM, got \"" + t + "\"");
        const long long hh = Int(t.substr(0, colon), 0, 23);
        const long long mm = Int(t.substr(colon + 1), 0, 59);
        i += 2;
        return day + static_cast<double>(hh) / 24 + static_cast<double>(mm) / 1440;
    }

    // Number, hw and fw are hexadecimal; description, serial and other keep the value text as
    // written.
    void Adapter(TSimAdapterDef& a, const std::string& key, const std::string& v) {
        if (key == "description")
            a.Description = v;
        else if (key == "serial")
            a.UsbSerial = v;
        else if (key == "other")
            a.OtherDevice = v;
        else if (key == "number")
            a.Number = static_cast<uint32_t>(Hex(v, 0xFFFFFFFF));
        else if (key == "hw")
            a.Hw = static_cast<uint8_t>(Hex(v, 0xFF));
        else if (key == "fw")
            a.Fw = static_cast<uint8_t>(Hex(v, 0xFF));
        else
            Fail("unknown adapter key \"" + key + "\"");
    }

    // Multi-word keys read the value split into words once here; one-word keys use the whole
    // trimmed value.
    void Logger(TSimLoggerDef& l, const std::string& key, const std::string& v) {
        const auto w = Words(v);
        if (key == "kind") {
            // qlr97 also sets Hw to 97, so an hw line must come after the kind line to override
            // it.
            const std::string k = LowerCase(v);
            if (k == "qlr3")
                l.Kind = TSimKind::Qlr3;
            else if (k == "qlr4")
                l.Kind = TSimKind::Qlr4;
            else if (k == "thermo")
                l.Kind = TSimKind::Thermo;
            else if (k == "dendro")
                l.Kind = TSimKind::Dendro;
            else if (k == "qlr97")
                l.Kind = TSimKind::Qlr97, l.Hw = 97;
            else
                Fail("unknown logger kind \"" + v + "\" (qlr3, qlr4, thermo, dendro, qlr97)");
        } else if (key == "serial") {
            // Exactly 8 characters and none of blank, ';' or '='.
            if (v.size() != 8 || v.find_first_of(" ;=") != std::string::npos)
                Fail("a serial number has 8 characters");
            l.Serial = v;
        } else if (key == "firmware") {
            // Split at the first dot as two whole numbers: "1.62" gives Fw 1 and Sub 62, while
            // "1.5" gives Sub 5, not 50.
            const auto dot = v.find('.');
            if (dot == std::string::npos) Fail("expected FW.SUB, got \"" + v + "\"");
            l.Fw = static_cast<int>(Int(v.substr(0, dot), 0, 99));
            l.Sub = static_cast<int>(Int(v.substr(dot + 1), 0, 99));
        } else if (key == "hw")
            l.Hw = static_cast<int>(Int(v, 0, 99));
        else if (key == "memcode")
            l.MemCode = static_cast<int>(Int(v, 0, 99));
        else if (key == "blocked")
            l.Blocked = Bool(v);
        else if (key == "clock_offset")
            l.ClockOffsetSec = Real(v, -1e9, 1e9);
        else if (key == "zone")
            l.Zone = static_cast<int>(Int(v, -79, 80));
        else if (key == "mode")
            l.Mode = static_cast<uint8_t>(Hex(v, 0xFF));
        else if (key == "led")
            l.Led = Bool(v);
        else if (key == "ready")
            l.Ready = Bool(v);
        else if (key == "values") {
            if (w.size() != 4) Fail("values = T1 T2 T3 HUM");
            l.T1 = Real(w[0], -128, 127);
            l.T2 = Real(w[1], -128, 127);
            l.T3 = Real(w[2], -128, 127);
            l.Hum = static_cast<int>(Int(w[3], 0, 0xFFFF));
        } else if (key == "ad")
            l.AdWord = static_cast<int>(Hex(v, 0xFFFF));
        else if (key == "ad_wave") {
            if (w.size() != 2) Fail("ad_wave = AMPLITUDE PERIOD_SECONDS");
            l.AdWaveAmp = static_cast<int>(Int(w[0], 0, 0x7FFF));
            l.AdWavePeriodSec = Real(w[1], 1, 86400);
        } else if (key == "start") {
            // "-10" means ten days before the simulator's start and sets Start to 0; a date sets
            // StartDaysAgo to -1. Each form clears the other, so the last start line decides.
            if (!v.empty() && v[0] == '-') {
                l.StartDaysAgo = Real(v.substr(1), 0, 100000);
                l.Start = 0;
            } else {
                TDateTime dt = 0;
                if (!TryParseDateTime(v, "yyyy-mm-dd hh:nn", dt) || dt < 1)
                    Fail("expected a start date yyyy-mm-dd [hh:nn] or -DAYS, got \"" + v + "\"");
                l.Start = dt;
                l.StartDaysAgo = -1;
            }
        } else if (key == "days")
            l.Days = Real(v, 0, 100000);
        else if (key == "full")
            l.Full = Bool(v);
        else if (key == "interval")
            l.IntervalSec = static_cast<int>(Int(v, 1, 86400));
        else if (key == "block")
            l.BlockCells = static_cast<int>(Int(v, 1, 690));
        else if (key == "change") {
            // Example "3 12:00 04" gives At 3.5 and Mode 4; the optional fourth word sets the
            // interval in seconds.
            size_t i = 0;
            TSimModeChange c;
            c.At = Moment(w, i);
            if (i >= w.size()) Fail("change = DAY HH:MM MODE [INTERVAL]");
            c.Mode = static_cast<uint8_t>(Hex(w[i++], 0xFF));
            if (i < w.size()) c.IntervalSec = static_cast<int>(Int(w[i++], 1, 86400));
            l.Changes.push_back(c);
        } else if (key == "erased" || key == "zero") {
            // Both keys take the same form; a count is at most 524288, the number of cells in the
            // whole memory.
            size_t i = 0;
            TSimStretch s;
            s.At = Moment(w, i);
            if (i + 1 != w.size()) Fail(key + " = DAY HH:MM COUNT");
            s.Count = static_cast<int>(Int(w[i], 1, 524288));
            (key == "erased" ? l.Erased : l.Zero).push_back(s);
        } else if (key == "gap") {
            size_t i = 0;
            TSimGap g;
            g.At = Moment(w, i);
            if (i + 1 != w.size()) Fail("gap = DAY HH:MM DAYS");
            g.Days = Real(w[i], 0, 100000);
            l.Gaps.push_back(g);
        } else if (key == "special") {
            // Example "2 10:00 0007 0000000000A1": a 4-character code and 12 characters of data.
            // An all-digit code above 2000, such as "2024", is rejected.
            size_t i = 0;
            TSimSpecial s;
            s.At = Moment(w, i);
            if (i + 2 != w.size()) Fail("special = DAY HH:MM CODE DATA");
            s.Code = w[i];
            s.Data = w[i + 1];
            if (s.Code.size() != 4 || s.Data.size() != 12)
                Fail("a special record has a code of 4 and data of 12 characters");
            bool numeric = std::all_of(s.Code.begin(), s.Code.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            });
            if (numeric && std::stoi(s.Code) > 2000)
                Fail("a special record's code must not read as a year above 2000");
            if (s.Data.find(';') != std::string::npos || s.Code.find(';') != std::string::npos)
                Fail("a special record holds no \";\"");
            l.Specials.push_back(s);
        } else if (key == "overflow")
            l.Overflow = Bool(v);
        else if (key == "bookmark") {
            // All three bookmark fields are cleared first, so only the last bookmark line holds,
            // and "none" leaves them cleared.
            l.BookmarkDay = -1;
            l.BookmarkAddr = -1;
            l.BookmarkAtEnd = false;
            if (LowerCase(v) == "none") return;
            if (LowerCase(v) == "end")
                l.BookmarkAtEnd = true;
            else if (w.size() == 2 && LowerCase(w[0]) == "day")
                l.BookmarkDay = static_cast<int>(Int(w[1], 0, 100000));
            else if (!v.empty() && v[0] == '$')
                l.BookmarkAddr = static_cast<int64_t>(Hex(v, 0x7FFFFF));
            else
                Fail("bookmark = none | end | day N | $ADDRESS");
        } else if (key == "bookmark_flag")
            l.BookmarkFlag = Bool(v);
        else if (key == "status97") {
            // Checks the letters at fixed places: "P02E240501F250501" has P at 0, E at 3 and F at
            // 10, and is 17 characters long.
            if (v.size() < 17 || v[0] != 'P' || v[3] != 'E' || v[10] != 'F')
                Fail("status97 = P<status>E<yymmdd>F<yymmdd>");
            l.Status97 = v;
        } else if (key == "status97_s")
            l.Wants97S = Bool(v);
        else if (key.size() == 5 && key.rfind("page", 0) == 0 && key[4] >= '0' && key[4] <= '3')
            l.Pages[key[4] - '0'] = v;
        else if (key == "delete_command") {
            if (v.empty()) Fail("the delete command is not empty");
            l.DeleteCommand = v;
        } else if (key == "leave_after")
            l.LeaveAfter = static_cast<int>(Int(v, 0, 1000000000));
        else if (key == "leave_after_download")
            l.LeaveAfterDownload = Bool(v);
        else if (key == "new")
            l.New = Bool(v);
        else if (key == "serial_write")
            l.SerialWrite = Bool(v);
        else if (key == "damage") {
            // damage = COMMAND COUNT FROM TO; "header" is the header poll " ", and "\t", "\s"
            // stand for a tab and a blank.
            if (w.size() != 4) Fail("damage = COMMAND COUNT FROM TO");
            // The word "header" in any case stands for a blank command; the other three words are
            // unescaped so they can hold tabs and blanks, and the count must be at least 1.
            TSimDamage d;
            d.Command = LowerCase(w[0]) == "header" ? std::string(" ") : Unescape(w[0]);
            d.Count = static_cast<int>(Int(w[1], 1, 1000000000));
            d.From = Unescape(w[2]);
            d.To = Unescape(w[3]);
            l.Damage.push_back(d);
        } else if (key == "ad_walk") {
            // Cleared first, so a later ad_walk line replaces the whole list; each word is a
            // hexadecimal word of up to FFFF.
            l.AdWalk.clear();
            for (const auto& word : w)
                l.AdWalk.push_back(static_cast<int>(Hex(word, 0xFFFF)));
            if (l.AdWalk.empty()) Fail("ad_walk = WORD [WORD ...] (hex)");
        } else if (key == "refuse_modes") {
            l.RefuseModes.clear();
            for (const auto& word : w)
                l.RefuseModes.push_back(static_cast<int>(Hex(word, 0xFF)));
            if (l.RefuseModes.empty()) Fail("refuse_modes = MODE [MODE ...] (hex)");
        } else if (key == "empty_block") {
            // Only these two texts are accepted, compared case-sensitively.
            if (v != "@" && v != "@E") Fail("empty_block = @ | @E");
            l.EmptyBlock = v;
        } else if (key == "h_form") {
            // Only the single character is stored.
            if (v != "/" && v != "=") Fail("h_form = / | =");
            l.HForm = v[0];
        } else if (key == "live")
            l.LiveMs = static_cast<int>(Int(v, 0, 3600000));
        else
            Fail("unknown logger key \"" + key + "\"");
    }

    // Rates are fractions from 0 to 1. The replace text is a single word taken as written, without
    // unescaping, unlike damage.
    void Faults(TSimFaults& f, const std::string& key, const std::string& v) {
        if (key == "seed")
            f.Seed = static_cast<uint32_t>(Int(v, 0, 0xFFFFFFFFLL));
        else if (key == "repeat")
            f.Repeat = Real(v, 0, 1);
        else if (key == "noanswer")
            f.NoAnswer = Real(v, 0, 1);
        else if (key == "qdxbug")
            f.QdxBug = Real(v, 0, 1);
        else if (key == "pointer")
            f.Pointer = Real(v, 0, 1);
        else if (key == "drop")
            f.Drop = Real(v, 0, 1);
        else if (key == "corrupt")
            f.Corrupt = Real(v, 0, 1);
        else if (key == "damage")
            f.Damage = Real(v, 0, 1);
        else if (key == "damage_any")
            f.DamageAny = Bool(v);
        else if (key == "replace") {
            const auto w = Words(v);
            if (w.size() != 3) Fail("replace = COMMAND N TEXT");
            f.Replace.push_back({w[0], static_cast<int>(Int(w[1], 1, 1000000)), w[2]});
        } else if (key == "remove_logger_after")
            f.RemoveLoggerAfter = static_cast<int>(Int(v, 0, 1000000000));
        else if (key == "remove_adapter_after")
            f.RemoveAdapterAfter = static_cast<int>(Int(v, 0, 1000000000));
        else
            Fail("unknown faults key \"" + key + "\"");
    }

    // Baud must lie from 300 to 12000000 and bits per byte from 7 to 12; unknown keys fail.
    void Timing(TSimTiming& t, const std::string& key, const std::string& v) {
        if (key == "enabled")
            t.Enabled = Bool(v);
        else if (key == "baud")
            t.Baud = static_cast<int>(Int(v, 300, 12000000));
        else if (key == "bits")
            t.BitsPerByte = static_cast<int>(Int(v, 7, 12));
        else if (key == "latency_ms")
            t.LatencyMs = static_cast<int>(Int(v, 0, 10000));
        else if (key == "chip")
            t.Chip = Bool(v);
        else if (key == "latency_timer")
            t.LatencyTimerMs = static_cast<int>(Int(v, 1, 255));
        else
            Fail("unknown timing key \"" + key + "\"");
    }

    // The line count rises before any check, so a failure points at the line being read. Only
    // lines whose first non-blank is '#' are comments.
    TScenario Parse(const std::string& text) {
        TScenario sc;
        sc.Name = fName;
        std::istringstream in(text);
        std::string section;
        std::string raw;
        while (std::getline(in, raw)) {
            ++fLine;
            const std::string line(TrimBlanks(raw));
            if (line.empty() || line[0] == '#') continue;
            if (line.front() == '[') {
                if (line.back() != ']') Fail("a section line ends with \"]\"");
                // Section names are trimmed and lowercased, so "[ Logger ]" works; each [logger]
                // line adds a fresh definition that later keys fill.
                section = LowerCase(TrimBlanks(std::string_view(line).substr(1, line.size() - 2)));
                if (section == "logger")
                    sc.Loggers.emplace_back();
                else if (section != "adapter" && section != "faults" && section != "timing")
                    Fail("unknown section [" + section + "]");
                continue;
            }
            // Split at the first '=', so a value may itself contain '='; keys are lowercased, and
            // values keep their case.
            const auto eq = line.find('=');
            if (eq == std::string::npos) Fail("expected KEY = VALUE");
            const std::string key = LowerCase(TrimBlanks(std::string_view(line).substr(0, eq)));
            std::string value(TrimBlanks(std::string_view(line).substr(eq + 1)));
            // Before any section only name and cycle are allowed.
            if (section.empty()) {
                if (key == "name")
                    sc.Name = value;
                else if (key == "cycle")
                    sc.Cycle = Bool(value);
                else
                    Fail("\"" + key + "\" outside a section");
            } else if (section == "adapter")
                Adapter(sc.Adapter, key, value);
            else if (section == "logger")
                Logger(sc.Loggers.back(), key, value);
            else if (section == "faults")
                Faults(sc.Faults, key, value);
            else
                Timing(sc.Timing, key, value);
        }
        return sc;
    }

private:
    std::string fName;
    int fLine = 0;
};

} // namespace

// The name appears in error messages and stays as the scenario's Name unless a top-level name key
// replaces it.
TScenario ParseScenario(const std::string& text, const std::string& name) {
    return TParser(name).Parse(text);
}

std::vector<std::string> BuiltinScenarioNames() {
    std::vector<std::string> n;
    for (const auto& b : kBuiltins)
        n.emplace_back(b.name);
    return n;
}

// An unknown name gives an empty string; no built-in text is empty, so empty means not found.
std::string BuiltinScenarioText(const std::string& name) {
    for (const auto& b : kBuiltins)
        if (name == b.name) return b.text;
    return {};
}

// An empty argument loads "demo". A built-in name wins over a file of the same name; otherwise the
// file is read whole, and an unreadable one fails with the built-in names listed, joined by ", ".
TScenario LoadScenario(const std::string& nameOrFile) {
    const std::string name = nameOrFile.empty() ? "demo" : nameOrFile;
    const std::string builtin = BuiltinScenarioText(name);
    if (!builtin.empty()) return ParseScenario(builtin, name);
    std::ifstream f(name, std::ios::binary);
    if (!f) {
        std::string names;
        for (const auto& b : kBuiltins)
            names += std::string(names.empty() ? "" : ", ") + b.name;
        throw EScenarioError("No built-in scenario or readable file \"" + name +
                             "\" (built-in: " + names + ")");
    }
    std::ostringstream s;
    s << f.rdbuf();
    return ParseScenario(s.str(), name);
}

// "?" covers any value outside the five kinds.
const char* KindName(TSimKind kind) {
    switch (kind) {
    case TSimKind::Qlr3:
        return "qlr3";
    case TSimKind::Qlr4:
        return "qlr4";
    case TSimKind::Thermo:
        return "thermo";
    case TSimKind::Dendro:
        return "dendro";
    case TSimKind::Qlr97:
        return "qlr97";
    }
    return "?";
}

// Bit 7 is tested before the switch, so 0x81 gives 0 (off), not 900. Example: 0x28 gives 10
// seconds, and any unlisted mode falls back to 900.
int ModeIntervalSec(uint8_t mode) {
    if (mode & 0x80) return 0; // measuring switched off
    switch (mode) {
    case 0:
        return 3600; // Hourly
    case 1:
        return 900; // Basic
    case 2:
        return 600; // Meteo
    case 3:
        return 1800; // Smart
    case 4:
        return 300; // Intensive
    case 8:
        return 60; // Experiment
    case 0x28:
        return 10; // Kelmor
    default:
        return 900;
    }
}

// NUVAR_SIM_CHIP set to exactly "0" or "1" overrides the scenario; any other value, or none,
// leaves the decision to timing.Enabled together with timing.Chip.
bool ChipModelOn(const TSimTiming& timing) {
    if (const char* e = std::getenv("NUVAR_SIM_CHIP"); e && *e) {
        if (std::strcmp(e, "0") == 0) return false;
        if (std::strcmp(e, "1") == 0) return true;
    }
    return timing.Enabled && timing.Chip;
}

} // namespace nuvar::sim
