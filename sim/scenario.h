// Scenario of the simulated adapter: the adapter, the loggers put in contact one after another,
// the faults and the wire timing. Read from a small INI-like text (see sim/README.md).
#pragma once

#include "core/types.h"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace nuvar::sim {

// A malformed scenario text; the message names the line.
class EScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TSimKind : uint8_t { Qlr3, Qlr4, Thermo, Dendro, Qlr97 };

struct TSimFaults {
    uint32_t Seed = 1;
    double Repeat = 0;   // a text reply is thrown away with the "!" trailer and sent again
    double NoAnswer = 0; // the logger does not answer a text command (254)
    double QdxBug = 0;   // the adapter ends a text reply with its fault pattern 127 127
    double Pointer = 0;  // a "D" block reports a tail address that disagrees with its records
    double Drop = 0;     // a reply byte is lost on the wire
    double Corrupt = 0;  // a reply byte is changed on the wire
    // A byte of a memory reply ("D", "E") changed or lost before framing: the logger does not
    // notice, so no "!" trailer. Changed bytes become characters no field of those replies
    // holds, unless DamageAny: then any other byte, which no form check can see.
    double Damage = 0;
    bool DamageAny = false;
    // The Nth reply (from 1) to a command replaced by a text, as a damaged wire leaves it.
    struct TReplace {
        std::string Command;
        int Nth = 1;
        std::string Text;
    };
    std::vector<TReplace> Replace;
    int RemoveLoggerAfter = 0;  // the logger in contact leaves after N text commands (0 = never)
    int RemoveAdapterAfter = 0; // the adapter is unplugged after N frames (0 = never)
};

// Without Enabled the bus keeps no time: every reply byte is readable at once.
struct TSimTiming {
    bool Enabled = false;
    int Baud = 500000;
    int BitsPerByte = 10;
    int LatencyMs = 0; // the logger's answer time per text command
    // The adapter's USB-serial chip while the bus keeps time: command bytes take their wire time
    // too, and reply bytes reach the host in USB packets (62 data bytes, or fewer when the
    // latency timer expires or the event character arrives). Off: each reply byte is readable
    // as soon as it is off the wire. NUVAR_SIM_CHIP=0 or 1 overrides it, see ChipModelOn.
    bool Chip = true;
    int LatencyTimerMs = 16; // the chip's latency timer after power-up
};

// Whether the chip model runs for this timing: NUVAR_SIM_CHIP=0 switches it off everywhere,
// NUVAR_SIM_CHIP=1 on everywhere (a bus without timing then keeps time for it); otherwise
// Enabled and Chip decide.
bool ChipModelOn(const TSimTiming& timing);

struct TSimAdapterDef {
    std::string Description = "QDX KARDU";
    std::string UsbSerial = "KD000001";
    std::string OtherDevice;      // an unrelated FTDI device listed before the adapter
    uint32_t Number = 0x12345678; // the four bytes answered to "$01;$F0"
    uint8_t Hw = 0xD1, Fw = 0x26;
};

// Moments of the history are offsets in days from its start.
// A change of the measuring mode.
struct TSimModeChange {
    double At = 0;
    uint8_t Mode = 1;
    int IntervalSec = 0; // 0 = the mode's rhythm
};

// Cells left erased: the logger skips Count cells at moment At.
struct TSimStretch {
    double At = 0;
    int Count = 0;
};

// The logger stopped (battery out) at moment At for Days days: no records, not even the date
// records of the midnights in between; on restart it writes a date record of its clock.
struct TSimGap {
    double At = 0;
    double Days = 0;
};

// Replies sent damaged, as a byte changed on the wire would leave them: the first Count replies to
// Command have the text From replaced by To (Command " " is the header poll).
struct TSimDamage {
    std::string Command;
    int Count = 0;
    std::string From, To;
};

struct TSimSpecial {
    double At = 0;
    std::string Code; // 4 characters, not a year above 2000
    std::string Data; // 12 characters
};

struct TSimLoggerDef {
    TSimKind Kind = TSimKind::Qlr4;
    std::string Serial = "94000001";
    int Fw = 1, Sub = 62, Hw = 55, MemCode = 4;
    bool Blocked = false;
    double ClockOffsetSec = 0; // logger clock minus PC clock
    int Zone = 4;              // quarter hours
    uint8_t Mode = 1;
    bool Led = true;
    bool Ready = true;
    double T1 = 21.5, T2 = 20.25, T3 = 19.0; // current values
    int Hum = 1234;                          // moisture count or AD count
    int AdWord = 0x04D2;
    // The "H" word swinging around AdWord on the PC clock: amplitude and period (0: still).
    int AdWaveAmp = 0;
    double AdWavePeriodSec = 60;
    // Memory history.
    TDateTime Start = 0;      // first date record (UTC); 0 with StartDaysAgo < 0: empty
    double StartDaysAgo = -1; // or: that many days before today's midnight
    double Days = 0;          // length of the history; ignored when Full
    bool Full = false;        // write until the memory holds 524288 cells
    int IntervalSec = 0;      // 0 = the rhythm of the start mode
    std::vector<TSimModeChange> Changes;
    std::vector<TSimStretch> Erased;
    std::vector<TSimStretch> Zero; // cells written as zeros
    std::vector<TSimGap> Gaps;
    std::vector<TSimSpecial> Specials;
    bool Overflow = false; // the last cell of the memory is written
    // Bookmark: none (-1), at the end of the history (-2), at a day's first date record
    // (BookmarkDay >= 0), or an explicit address (BookmarkAddr >= 0).
    int BookmarkDay = -1;
    int64_t BookmarkAddr = -1;
    bool BookmarkAtEnd = false;
    bool BookmarkFlag = false; // bit 0x800000: the next download starts at the bookmark
    // NB-IoT.
    std::string Status97 = "P02E240501F250501";
    bool Wants97S = false;
    std::string Pages[4];
    int BlockCells = 128; // records of one "D" reply
    // A "D" reply without records begins "@" (default) or "@E" before "=$" and its cell.
    std::string EmptyBlock = "@";
    // The character before the "H" word: '/' ("@H/04D2") or '=' ("@H=04D2").
    char HForm = '/';
    // While in contact the logger goes on measuring: a new record every LiveMs of real time,
    // at its rhythm, with the date records of the midnights it passes (0: the memory stays).
    int LiveMs = 0;
    std::string DeleteCommand = "@";
    int LeaveAfter = 0;              // leaves contact after N text commands (0 = stays)
    bool LeaveAfterDownload = false; // leaves a few commands after the bookmark is set
    // Production: a new logger shows no serial in its header until one is written; the words
    // "H" answers one after another while the dendrometer is turned (the last one stays);
    // a logger that keeps its serial whatever "#=" says.
    bool New = false;
    std::vector<int> AdWalk;
    bool SerialWrite = true;
    // Mode bytes the logger does not take: "M=" answers with the mode it keeps.
    std::vector<int> RefuseModes;
    std::vector<TSimDamage> Damage;
};

struct TScenario {
    std::string Name;
    bool Cycle = false; // after the last logger the first comes again (a demo that never ends)
    TSimAdapterDef Adapter;
    std::vector<TSimLoggerDef> Loggers;
    TSimFaults Faults;
    TSimTiming Timing;
};

// Reads a scenario text; `name` is used in error messages.
TScenario ParseScenario(const std::string& text, const std::string& name = "scenario");
// A built-in name ("qlr4", "full", ...) or a file path.
TScenario LoadScenario(const std::string& nameOrFile);
std::vector<std::string> BuiltinScenarioNames();
// The text of a built-in scenario; empty when there is none of that name.
std::string BuiltinScenarioText(const std::string& name);

const char* KindName(TSimKind kind);
// Default rhythm of a mode byte in seconds (0 when the mode does not measure).
int ModeIntervalSec(uint8_t mode);

} // namespace nuvar::sim
