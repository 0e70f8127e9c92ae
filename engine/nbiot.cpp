// The NB-IoT logger: status and EEPROM decoders, the status steps of MLoop, the schedule, the
// network introduction, MBurnLoop and the NB-IoT read loop.
#include "engine/nbiot.h"

#include "core/datetime.h"
#include "core/decode.h"
#include "core/format.h"
#include "core/memory_reply.h"
#include "core/text.h"
#include "engine/download.h"
#include "engine/engine_format.h"
#include "engine/firmware.h"
#include "engine/seek.h"
#include "engine/settings_ops.h"
#include "engine/thr.h"
#include "parse/record_decoder.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <vector>

namespace nuvar {

namespace {

// True only for a non-empty run of decimal digits, so "" and "0A" are both false; the cast to
// unsigned char keeps isdigit defined for bytes above 127.
bool Digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

// Hexadecimal digits at a 1-based position; false when they are not all there.
bool HexAt(std::string_view text, size_t position, size_t count, int64_t& v) {
    // The size check catches text that ends too early: with 18 characters, asking for 4 at
    // position 17 gets only 2, so the result is false and v is not trusted.
    const std::string_view s = SubAt(text, position, count);
    return s.size() == count && TryParseHex(s, v);
}

// The raw characters at a 1-based position, unchecked: short text gives a shorter or empty string,
// and no hex check is made.
std::string HexText(std::string_view text, size_t position, size_t count) {
    return std::string(SubAt(text, position, count));
}

// Whether the closing cell of a reply ("=$addr;kind;payload") came whole: a kind that carries a
// record must have decoded, and a measurement must have its fixed shape, "hh:mm", four fields
// of three characters and a digit (a byte lost on the wire leaves a field short).
bool CellIntact(std::string_view cell, int decoded) {
    // Field 0 is the "=$addr" part and field 1 starts with the kind letter; a cell with fewer than
    // two fields or an empty kind is never whole.
    std::vector<std::string> f;
    SplitText(cell, ';', f, true);
    if (f.size() < 2 || f[1].empty()) return false;
    const char kind = f[1][0];
    // '?' and 'X' cells are taken as they are, whatever the decoder returned.
    if (kind == '?' || kind == 'X') return true;
    if (decoded == kENothing) return false;
    // A date or clock that did not read as one.
    if ((kind == 'D' || kind == 'C') && decoded != kERecord) return false;
    // Kinds other than D, C and E need only some decode result; E must also have the fixed shape
    // below.
    if (kind != 'E') return true;
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    // Eight fields exactly, e.g. "$000100;E;12:30;123;045;678;901;5": the time must be digit,
    // digit, ':', digit, digit, and the last field one character long.
    if (f.size() != 8 || f[2].size() != 5 || !digit(f[2][0]) || !digit(f[2][1]) || f[2][2] != ':' ||
        !digit(f[2][3]) || !digit(f[2][4]) || f[7].size() != 1)
        return false;
    // Fields 3 to 6, the four measured values, must each be three characters.
    return std::all_of(f.begin() + 3, f.begin() + 7,
                       [](const std::string& v) { return v.size() == 3; });
}

// The PC's local time as text, for the messages after the logger's clock is set.
std::string LocalDateTimeText() {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", NowLocal());
}

} // namespace

// --- Decoders --------------------------------------------------------------------------------

bool No97Part(std::string_view reply) {
    // Searched in the whole reply, not only after "=".
    return reply.find("@.") != std::string_view::npos;
}

// "240315" gives 15 March 2024. A year of 00, a wrong length, a non-digit or a day TryEncodeDate
// refuses (month 13, day 00) all give 0, so callers test for 0 rather than for an error.
TDateTime Date97(std::string_view t) {
    if (t.size() != 6 || !Digits(t)) return 0;
    const int yy = (t[0] - '0') * 10 + (t[1] - '0');
    const int mm = (t[2] - '0') * 10 + (t[3] - '0');
    const int dd = (t[4] - '0') * 10 + (t[5] - '0');
    // A year 00 is refused here, so the years this format can carry are 2001 to 2099.
    if (yy <= 0) return 0;
    TDateTime d = 0;
    return TryEncodeDate(2000 + yy, mm, dd, d) ? d : 0;
}

// 15 March 2024 gives "240315". Only the last two year digits are kept, so 2100 gives "00..." and
// Date97 reads that back as 0; Set97StartStop relies on this round trip.
std::string Text97(TDateTime day) {
    if (!IsValidDateTime(day)) return "000000";
    const TDateParts p = DecodeDateTime(day);
    return ZeroPad(p.year % 100, 2) + ZeroPad(p.month, 2) + ZeroPad(p.day, 2);
}

T97Status Decode97Status(std::string_view reply) {
    T97Status s;
    s.Full = TextAfter("=", reply);
    // Tested on the whole reply, so the suffix counts even when it stands outside the text after
    // "=".
    s.WantsS = !reply.empty() && reply.back() == 'S';
    const std::string code(SubAt(s.Full, 2, 2));
    if (code == "00") {
        s.St = p00;
        s.Name = "Off";
    } else if (code == "01") {
        s.St = p01;
        s.Name = "Paperclip wait";
    } else if (code == "02") {
        s.St = p02;
        s.Name = "Active";
    } else {
        s.St = pError;
        s.Name = "Unknown";
    }
    // Date97 gives 0 for fields that are short or not dates, so a truncated reply leaves Start or
    // Stop at 0 rather than failing.
    s.Start = Date97(SubAt(s.Full, 5, 6));
    s.Stop = Date97(SubAt(s.Full, 12, 6));
    // A stop date that is no date (month 13, day 00 ...) is no schedule either.
    s.Ok = s.Stop > 0;
    return s;
}

// Ok and WantsS are not carried into Info; callers read them from the status itself.
void Apply97Status(const T97Status& s, TMereni& info) {
    info.Full97 = s.Full;
    info.St97 = s.St;
    info.St97s = s.Name;
    info.Start97 = s.Start;
    info.Stop97 = s.Stop;
}

// Positions are 1-based into the page text; a short page leaves later items shorter or empty,
// since HexText does not check length.
void DecodeEepromPage(int page, std::string_view t, rEEPROM& e) {
    switch (page) {
    case 0: {
        e.qlr_status = HexText(t, 1, 2);
        e.qlr_bookm = HexText(t, 3, 6);
        e.qlr_ID = HexText(t, 9, 8);
        e.qlr_days = HexText(t, 17, 4);
        e.qlr_led = HexText(t, 29, 2);
        e.qlr_bat = HexText(t, 31, 2);
        // The day count is stored low byte first.
        int64_t lo = 0, hi = 0;
        // Four characters "3412" give lo 0x34 = 52 and hi 0x12 = 18, so 18 * 256 + 52 = 4660; a
        // missing or non-hex byte leaves the item empty.
        e.qlr_days_ok = HexAt(t, 17, 2, lo) && HexAt(t, 19, 2, hi) ? std::to_string(hi * 256 + lo)
                                                                   : std::string();
        break;
    }
    case 1:
        e.nb_slot = HexText(t, 1, 4);
        e.nb_attempt = HexText(t, 5, 2);
        e.nb_reason = HexText(t, 7, 2);
        e.nb_bookm = HexText(t, 9, 6);
        e.nb_closem = HexText(t, 15, 6);
        e.nb_emergay = HexText(t, 21, 6);
        e.nb_finalday = HexText(t, 27, 6);
        break;
    case 2:
        e.nb_qccid = HexText(t, 1, 20);
        e.nb_sign = HexText(t, 21, 2);
        e.nb_battery = HexText(t, 23, 4);
        e.nb_packet = HexText(t, 27, 4);
        e.nb_operator = HexText(t, 31, 2);
        break;
    case 3: {
        e.nb_startups = HexText(t, 1, 4);
        e.nb_broadcastw = HexText(t, 5, 2);
        e.nb_broadcast = HexText(t, 7, 6);
        e.nb_tracking = HexText(t, 13, 4);
        e.nb_eutran = HexText(t, 17, 8);
        e.nb_qcsq = HexText(t, 25, 8);
        // The broadcast counter is stored low byte first.
        int64_t b = 0;
        // Characters 7..12 "563412" become "123456", which parses to 1193046; the size check makes
        // all three bytes necessary.
        const std::string reversed = HexText(t, 11, 2) + HexText(t, 9, 2) + HexText(t, 7, 2);
        e.nb_broadcast_ok =
            reversed.size() == 6 && TryParseHex(reversed, b) ? std::to_string(b) : std::string();
        int64_t w = 0;
        e.nb_broadcastw_ok =
            HexAt(t, 5, 2, w) ? FormatGeneral(static_cast<double>(w) * 0.131) : std::string();
        // Cleared first so a page without a usable qcsq leaves no values from an earlier logger.
        e.nb_eu_rsrp.clear();
        e.nb_eu_sinr.clear();
        e.nb_eu_rsrq.clear();
        // The digit check keeps stoi from throwing. "09512512" gives rsrp "095" as -95, sinr 125 /
        // 5 - 20 = 5, rsrq "12" as -12.
        if (e.nb_qcsq.size() == 8 && Digits(e.nb_qcsq)) {
            const int rsrp = std::stoi(e.nb_qcsq.substr(0, 3));
            const int sinr = std::stoi(e.nb_qcsq.substr(3, 3));
            const int rsrq = std::stoi(e.nb_qcsq.substr(6, 2));
            e.nb_eu_rsrp = std::to_string(-rsrp);
            e.nb_eu_sinr = FormatGeneral(sinr / 5.0 - 20);
            e.nb_eu_rsrq = std::to_string(-rsrq);
        }
        break;
    }
    default:
        break;
    }
}

// The same text Set97StartStop builds itself; Text97 gives "000000" for a day that is not valid.
std::string Schedule97Command(TDateTime start, TDateTime stop, bool wantsS) {
    return "97=P01E" + Text97(start) + "F" + Text97(stop) + (wantsS ? "S" : "");
}

// Some captions differ from the field names ("qlr_id", "nb_emergday"), and the "_LO" items are the
// values derived by DecodeEepromPage.
std::vector<std::pair<std::string, std::string>> EepromItems(const rEEPROM& e) {
    return {
        {"qlr_status", e.qlr_status},
        {"qlr_bookm", e.qlr_bookm},
        {"qlr_id", e.qlr_ID},
        {"qlr_days", e.qlr_days},
        {"qlr_days_LO", e.qlr_days_ok},
        {"qlr_led", e.qlr_led},
        {"qlr_bat", e.qlr_bat},
        {"nb_slot", e.nb_slot},
        {"nb_attempt", e.nb_attempt},
        {"nb_reason", e.nb_reason},
        {"nb_bookm", "$" + e.nb_bookm},
        {"nb_closem", "$" + e.nb_closem},
        {"nb_emergday", e.nb_emergay},
        {"nb_finalday", e.nb_finalday},
        {"nb_qccid", e.nb_qccid},
        {"nb_sign", e.nb_sign},
        {"nb_battery", e.nb_battery},
        {"nb_packet", e.nb_packet},
        {"nb_operator", e.nb_operator},
        {"nb_startups", e.nb_startups},
        {"nb_broadcastw", e.nb_broadcastw},
        {"nb_broadcastw_LO", e.nb_broadcastw_ok},
        {"nb_broadcast", e.nb_broadcast},
        {"nb_broadcast_LO", e.nb_broadcast_ok},
        {"nb_tracking", e.nb_tracking},
        {"nb_eutran", e.nb_eutran},
        {"nb_qcsq", e.nb_qcsq},
        {"nb_rsrp", e.nb_eu_rsrp},
        {"nb_sinr", e.nb_eu_sinr},
        {"nb_rsrq", e.nb_eu_rsrq},
    };
}

// Starts from the tab's list, so both keep the same order; erase(0, 1) takes away the "$"
// EepromItems put in front.
std::vector<std::pair<std::string, std::string>> EepromHeadItems(const rEEPROM& e) {
    auto items = EepromItems(e);
    for (auto& [name, value] : items) {
        if (name == "nb_slot") name = "nb_slo";
        if (name == "nb_broadcast_LO") name = "nb_broadcast_ok";
        if (name == "nb_bookm" || name == "nb_closem") value.erase(0, 1);
    }
    return items;
}

// --- Status steps of MLoop ---------------------------------------------------------------------

void Thr::Step97Status(TDevState noPart) {
    std::string reply;
    if (!SendCommand("97", reply)) return;
    if (No97Part(reply)) {
        // The logger has no NB-IoT part: the caller's next state, with Info's NB-IoT fields
        // untouched.
        fDevState = noPart;
        return;
    }
    const T97Status s = Decode97Status(reply);
    Apply97Status(s, fInfo);
    EmitState(s.Ok ? t97StatusOK : t97StatusERROR, s.Full);
    // Page and failure counters start again here so the EEPROM read begins at page 0 with a fresh
    // allowance.
    fPage97 = 0;
    fPageFails = 0;
    fDevState = tReadEepromFull;
}

// Reads "/0" to "/3", one page per call; fPageFails is reset only by Step97Status, so the seven
// allowed failures cover all four pages together.
void Thr::StepReadEepromFull(TDevState done, TDevState empty) {
    std::string reply;
    const std::string cmd = "/" + std::to_string(fPage97);
    if (!SendUntilAnswered(cmd, reply, kPageTries)) {
        if (++fPageFails > 6) fDevState = tStart;
        return;
    }
    const std::string text = TextAfter("=", reply);
    // A page with nothing after "=" ends the read at the caller's "empty" state, keeping the pages
    // already decoded.
    if (text.empty()) {
        fDevState = empty;
        return;
    }
    DecodeEepromPage(fPage97, text, fInfo.eeprom97);
    EmitState(tReadEepromFull);
    // Page 3 is the last one DecodeEepromPage knows.
    if (++fPage97 >= 4) fDevState = done;
}

// --- Schedule and network introduction ---------------------------------------------------------

bool Thr::Set97StartStop(TDateTime stop, TDateTime start) {
    // The arguments come stop first, start second.
    const std::string s = Text97(start), e = Text97(stop);
    // Days the command cannot carry (none, or outside 2001..2099), or a stop before the start,
    // are never written to the logger.
    auto fits = [](TDateTime d, const std::string& text) {
        // The date must survive Text97 and Date97 unchanged: a day in 2100 gives "00..." and reads
        // back as 0, so it is refused; d >= 1 refuses 0 and negative days.
        return d >= 1 && Date97(text) == std::floor(d);
    };
    if (!fits(start, s) || !fits(stop, e) || stop < start) {
        EmitState(tSet97StartStopError, "Schedule dates are not valid: " + s + " " + e);
        return false;
    }
    std::string reply;
    // The status is read first only to learn whether the logger wants the "S" suffix.
    if (!SendCommand("97", reply)) {
        EmitState(tSet97StartStopError, s);
        return false;
    }
    const bool wantsS = !reply.empty() && reply.back() == 'S';
    const std::string cmd = "97=P01E" + s + "F" + e + (wantsS ? "S" : "");
    const std::string sent = TextAfter("=", cmd);
    {
        // Set under fLock because other threads read fP97StartStop.
        std::lock_guard lock(fLock);
        fP97StartStop = sent;
    }
    SendCommand(cmd, reply);
    // The logger must echo the schedule it was given; otherwise the error is shown for 5 s and
    // false returned.
    if (TextAfter("=", reply) != sent) {
        EmitState(tSet97StartStopError, s);
        SleepMs(5000);
        return false;
    }
    // Refreshes Info's NB-IoT fields from the new status; a missing NB-IoT part leaves them as
    // they were.
    if (SendCommand("97", reply) && !No97Part(reply)) Apply97Status(Decode97Status(reply), fInfo);
    SendCommand("/1", reply);
    // Positions 25..30 and 31..36 of the whole page-1 reply, "=" included, must hold the start and
    // stop just written.
    if (SubAt(reply, 25, 6) == s && SubAt(reply, 31, 6) == e) {
        EmitState(tSet97StartStopOK, sent);
        return true;
    }
    EmitState(tSet97StartStopError, sent);
    return false;
}

// Sends "J"; the reply goes with the state either way, so the operator sees what the logger
// answered.
bool Thr::DoBeatIntoLiveObject() {
    std::string reply;
    if (SendCommand("J", reply)) {
        EmitState(tIntroToLoOK, reply);
        return true;
    }
    EmitState(tIntroToLoErr, reply);
    return false;
}

// --- Commands handed over by the host ----------------------------------------------------------

// --- MBurnLoop
// -------------------------------------------------------------------------------------

void Thr::BurnInfo() {
    // An answer to "W" other than "@W." pauses 100 ms and returns with the state unchanged, so
    // BurnInfo runs again next turn.
    std::string reply;
    if (SendUntilAnswered("W", reply, kPageTries) && reply != "@W.") {
        SleepMs(100);
        return;
    }
    if (SendUntilAnswered("Q", reply, kPageTries))
        DecodeMeasurementReply(TextAfter("=", reply), fInfo);
    // Only Nuvar3 and Nuvar4 are asked for the LED state.
    if (fInfo.DeviceType == dNuvar3 || fInfo.DeviceType == dNuvar4) {
        if (SendUntilAnswered("L", reply, kPageTries)) {
            const bool on = TextAfter("=", reply) == "01";
            fLedFlag = on ? 1 : 0;
            EmitState(on ? tLedOn : tLedOff);
        }
    }
    EmitState(tInfo);
    if (fInfo.DeviceType == dNuvar3) {
        // Only Nuvar3 gets the overflow test; a fault ends the pass at tFinal without setting the
        // clock.
        if (const auto fault = MemoryOverflowTest(
                [this](const std::string& c, std::string& r) { return SendCommand(c, r); })) {
            EmitState(*fault);
            fDevState = tFinal;
            return;
        }
    }
    fDevState = tSetTime;
}

// One state per turn; the exits, a fresh settings snapshot and the host's command are checked at
// the top of every turn, so no step blocks the others for long.
void Thr::MBurnLoop() {
    // A terminated flag left by an earlier loop would end this one at once.
    if (fNip) fNip->SetTerminated(false);
    fDevState = tStart;
    // Cleared so the first logger in contact is never taken as already prepared.
    fLastSerial.clear();
    int misses = 0; // header polls in a row without an answer
    while (true) {
        {
            // Stop pauses only the main loop.
            std::lock_guard lock(fWakeLock);
            fStopSet = false;
        }
        if (fNip && fNip->Terminated()) fDevState = tTerminated;
        const TDevState now = fDevState.load();
        // tError ends the loop as well, so a schedule that cannot be written returns from
        // MBurnLoop.
        if (TerminateRequested() || now == tError || now == tTerminated || fRestartLoop.load() ||
            fLoopType.load() != ltBurnLoop)
            return;
        // Taken each turn so changes made by the host apply from the next step on.
        fSet = Settings();
        ServeExternalCommand();

        switch (now) {
        case tInit:
        case tStart:
            if (!StartAdapter().Started()) {
                SleepMs(1000);
            } else {
                EmitState(tAdapterOK);
                fDevState = tCheckQdxFirmware;
            }
            break;
        case tCheckQdxFirmware:
            // Only an up-to-date adapter or a missing file goes on; after a flash, good or not,
            // the adapter is started again.
            fFwState = TFirmwareOps(*this).CheckQDXFirmware(false);
            switch (fFwState) {
            case fwActual:
                fDevState = tTupoFirmware;
                break;
            case fwFileNotExists:
                // Without an adapter file there is nothing to check: go on, as the main loop does.
                EmitState(tFirmwareQDXDoesntExists, "QDX firmware doesnt exists");
                fDevState = tTupoFirmware;
                break;
            case fwFlashedOK:
            case fwFlashError:
                fDevState = tStart;
                break;
            default:
                SleepMs(1000);
                break;
            }
            break;
        case tTupoFirmware:
            try {
                fInfo.TupoVersion = RFirmware{};
                fInfo.TupoVersion.FirmwareFile = fSet.QlrFirmware;
                ReadFirmwareHeaderLine(fSet.QlrFirmware, fInfo.TupoVersion);
            } catch (const std::exception& e) {
                Trace(std::string("MBurnLoop: ") + e.what());
            }
            PublishInfo();
            fDevState = tHead;
            break;
        case tHead:
            EmitState(tHead, "Wait for device");
            fDevState = tHead3x;
            break;
        case tHead3x:
            TSettingsOps(*this).OptionsHead();
            // Nobody in contact for a while: the logger handled last may come again.
            if (fDevState.load() != tHead3x)
                misses = 0;
            else if (++misses >= 3 && AdapterPresent())
                fLastSerial.clear();
            break;
        case tSerial:
            TSettingsOps(*this).OptionsSerial();
            // OptionsSerial moves to tMeteo on success; any other state it set is kept and acted
            // on next turn.
            if (fDevState.load() != tMeteo) break;
            if (Trim(fInfo.serial) == fLastSerial) {
                // The logger just prepared is still in contact: wait for another one.
                EmitState(tReadSameDevice);
                SleepMs(500);
                fDevState = tHead3x;
            } else {
                // Only hardware 97 has the NB-IoT part; other loggers end the pass at tNoBelgium.
                fDevState = fQlrHeader.Hw == 97 ? t97Status : tNoBelgium;
            }
            break;
        case t97Status:
            // A logger without the NB-IoT part skips the EEPROM pages and goes to the clock.
            Step97Status(tGetTime);
            break;
        case tReadEepromFull:
            // An empty page also goes on to the clock; the pages read so far stay decoded.
            StepReadEepromFull(tGetTime, tGetTime);
            break;
        case tGetTime:
            if (TSettingsOps(*this).ReadClock())
                fDevState = tInfo;
            else
                SleepMs(100);
            break;
        case tInfo:
            BurnInfo();
            break;
        case tSetTime:
            // The clock is left alone when writes to the logger are off; the schedule step still
            // runs.
            if (fSet.proSetTime && !fSet.NoLoggerWrites) {
                RDateTime set;
                if (TSettingsOps(*this).SetClock(set) && set.Result) {
                    EmitState(tSetTimeOK, LocalDateTimeText());
                    AddWhatSet(tSetTime, "Time set: " + LocalDateTimeText());
                } else {
                    EmitState(tSetTimeError);
                }
            }
            fDevState = tSet97StartStop;
            break;
        case tSet97StartStop:
            // A refused schedule gives tError, which the check at the top of the loop turns into a
            // return.
            fDevState = Set97StartStop(fSet.DateInto, fSet.DateFrom) ? tCheckQLRFirmware : tError;
            break;
        case tCheckQLRFirmware: {
            // With flashing off the check counts as passed.
            const bool ok = !fSet.FlashFirmware || TFirmwareOps(*this).DoCheckQLRFirmware();
            EmitState(tStart);
            if (ok) {
                fDevState = tIntroToLO;
            } else {
                EmitState(tError);
                fDevState = tHead;
            }
            break;
        }
        case tIntroToLO:
            if (!fSet.BeatIntoLO || DoBeatIntoLiveObject()) {
                fDevState = tFinal;
            } else {
                EmitState(tError);
                fDevState = tHead;
            }
            break;
        case tCheckQLRWeb:
            TFirmwareOps(*this).DownloadQlr97Firmware(fSet.QlrFirmware);
            fDevState = tHead;
            break;
        case tFinal:
            // Remembered so tSerial waits for a different logger instead of preparing this one
            // again.
            fLastSerial = Trim(fInfo.serial);
            EmitState(tFinal);
            SleepMs(3000);
            fDevState = tHead;
            break;
        case tNoBelgium:
            EmitState(tNoBelgium, "FINISHED!");
            SleepMs(6000);
            fDevState = tHead;
            break;
        // No step is here for states such as tTerminated or tError; they are exits checked at the
        // top.
        default:
            // No step for this state: a short pause, not a spin.
            SleepMs(50);
            break;
        }
    }
}

// --- NB-IoT read loop
// -------------------------------------------------------------------------------

// The block reads of the main read loop, with the NB-IoT logger's own pointer check: after each
// reply the logger's pointer ("S") must stand right after the records received. A block whose
// check fails is dropped and read again, at most kBlockFailures times in a row; committed blocks
// are never read again, so every record reaches the data file exactly once.
void Thr::ReadMemory97(uint32_t startAddr, TCapRec& rec) {
    rec.fErrorState = tReadOK;
    fBlockId = 0;
    fInfo.iCount = 0;
    fResumed = false;
    // Everything shared with the host about the previous download is reset before the first read.
    fBlockStarts.clear(); // its blocks are not read again from a block start
    {
        std::lock_guard lock(fLock);
        fStopReason.clear();
        fResumeNote.clear();
        fSaveError.clear();
    }
    fSwapped = false;
    TDownload(*this).ConfigureDecoder(false);
    fDecoder.ResetForDownload();
    fDm.clearKKTable();
    fDm.Mereni_delidx();
    // Stays true until the end of the loop shows the download complete.
    fBrokenDownload = true;
    rec.Result = false;
    rec.LastAddress = 0;
    rec.FirstEvent = 0;
    rec.iCount = 0;

    std::string reply;
    uint32_t last = 0;
    // The final pointer comes from the logger; without it the download ends with Result false and
    // nothing read.
    if (!TDownload(*this).ReadAgreedAddress('P', last)) {
        EmitMessage("Cannot get pointer for final address");
        return;
    }
    // The address is clamped, not refused, so the download still runs over the memory that exists.
    if (last > MAXADDRESS) {
        EmitMessage(Fmt("Last address: 0x%s > 0xFFFFF", Hex6(last).c_str()));
        last = MAXADDRESS;
    }
    rec.LastAddress = last;
    // One record per 8 bytes, so last 0x800 gives at most 256 records; records grows by each
    // block's count plus one, which ends the loop even when q never reaches last.
    const int64_t budget = last / 8;
    EmitProgress(-static_cast<int32_t>(last));
    EmitBeat();
    // A start outside the memory or not on an 8-byte boundary reads from 0: 0x18 is kept, 0x13
    // becomes 0.
    uint32_t q = startAddr <= last && startAddr % 8 == 0 ? startAddr : 0;
    fCmdRead.assign(1, fSet.EMode ? 'E' : 'D');
    // A failed seek returns with Result false before anything is cleared in the data file.
    if (!TDownload(*this).GotoAddress(q)) return;
    fDm.EmptyKBM();
    {
        std::lock_guard lock(fLock);
        fDataFile.clear();
    }
    fCommitted = 0;
    fComplete = false;
    fNothingNew = false;
    fPending = 0;
    const uint64_t startTick = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
    // The decoder's state at the start of the current block; drop goes back to it.
    TDecoderContext ctx = fDecoder.SaveContext();
    int64_t records = 0;
    int blockFails = 0, readFails = 0;
    bool superBlock = false, qdx = false, firstDate = false;
    rTux code = xFinal;

    // Drops what the block delivered since its start: the host forgets it, the decoder goes back.
    auto drop = [&] {
        // The marker carries the decoder's current record with BlockOper 2 and BlockID -1, the
        // signal for the host to throw away the uncommitted block.
        TMereni marker = fDecoder.Current();
        marker.BlockOper = 2;
        marker.BlockID = -1;
        AddMereniToqueue(marker);
        fPending = 0;
        fDecoder.RestoreContext(ctx);
    };
    // ... and reads the block again from its start (a damaged pointer reply is asked again).
    auto again = [&](int32_t reported) {
        drop();
        // Up to three seeks back to the block start; false when all fail, which ends the loop.
        EmitStatus(1, Fmt("Rst: $%s: %d", Hex6(q).c_str(), static_cast<int>(reported)));
        for (int n = 0; n < 3; ++n)
            if (TDownload(*this).GotoAddress(q)) return true;
        return false;
    };
    // A cell that does not look whole is taken when a second reading gives the same text: that
    // is what the memory holds, not damage on the wire.
    std::string suspect;
    // 0xFFFFFFFF matches no block end, so nothing is held as suspect at the start.
    uint32_t suspectAt = 0xFFFFFFFF;

    while (!TerminateRequested() && !(fNip && fNip->Terminated()) && !fRestartLoop.load() &&
           fDevState.load() != tTerminated && q < last && records < budget) {
        code = SendCommandCode(fCmdRead, reply);
        EmitBeat();
        // A missing adapter ends the loop at once, without the retries a timeout gets.
        if (code == xNoAdapter) break;
        if (code != xFinal) {
            if (TerminateRequested() || (fNip && fNip->Terminated()) || fRestartLoop.load()) break;
            EmitState(tDeviceTimeOut);
            // kReadFailures failed reads in a row end the loop; an adapter fault code at that
            // point also flags the adapter.
            if (++readFails >= kReadFailures) {
                if (code == xQDXBug) {
                    EmitState(tFirmwareQdxError, "Please flash QDX adapter !");
                    qdx = true;
                }
                break;
            }
            if (!again(-1)) break;
            continue;
        }
        readFails = 0;
        // With q = 0x100 and 3 records the block ends at tail = 0x118; the reply's address must be
        // 0x118 and the pointer asked below must stand at 0x120.
        const TBlockSplit split = fDecoder.DecodeBlock(reply, static_cast<int32_t>(q));
        const uint32_t tail = q + 8u * static_cast<uint32_t>(split.Records);
        bool good =
            !split.Malformed && split.HasAddress && static_cast<uint32_t>(split.Address) == tail;
        int32_t cells = 0;
        if (good) {
            const int r = fDecoder.DecodeE(split.Rest, cells);
            // Nothing decoded with ErFlag 2 is the adapter's fault pattern: the loop stops,
            // keeping committed blocks.
            if (r == kENothing && fDecoder.Current().ErFlag == 2) {
                EmitState(tFirmwareQdxError, "Please flash QDX adapter !");
                qdx = true;
                break;
            }
            // The first doubtful cell at a tail is stored and the block read again; the same text
            // at the same tail the second time is accepted and the store emptied; a different text
            // replaces the stored one and is refused again.
            if (!CellIntact(split.Rest, r)) {
                const bool same = suspectAt == tail && suspect == split.Rest;
                suspect = same ? std::string() : split.Rest;
                suspectAt = same ? 0xFFFFFFFF : tail;
                good = same;
            }
        }
        // Where the logger's pointer stands now.
        std::string s;
        uint32_t r = 0;
        // Asked after every block, good or not, so a failed block still reports where the pointer
        // stood.
        const bool haveR = SendCommandCode("S", s) == xFinal && ParseReplyAddress(s, r);
        if (!haveR) EmitMessage(Fmt("Address Reply (\"S\") %s", s.c_str()));
        good = good && haveR && r == tail + 8;
        if (!good) {
            // kBlockFailures bad blocks in a row drop the current block and stop the download as a
            // super-block error.
            if (++blockFails >= kBlockFailures) {
                superBlock = true;
                drop();
                break;
            }
            if (!again(haveR ? static_cast<int32_t>(r) : -1)) break;
            continue;
        }
        blockFails = 0;
        // Only a block that delivered records is committed: the host gets a BlockOper 1 marker
        // with the block's id, and fCommitted grows by fPending.
        if (fPending > 0) {
            TMereni marker = fDecoder.Current();
            marker.BlockOper = 1;
            marker.BlockID = fBlockId.load();
            AddMereniToqueue(marker);
            fBlockId.fetch_add(1);
            fCommitted.fetch_add(fPending);
            fLastBlockAddr = q;
        }
        fPending = 0;
        // One more than the block's records, counted against the budget.
        records += split.Records + 1;
        EmitStatus(1, Fmt("Addr:%04X/%04X d:%02X", q, r, r - q));
        EmitProgress(static_cast<int32_t>(r));
        // The next block starts where the logger's pointer stands, tail + 8.
        q = r;
        // Saved after the commit so a later drop undoes only the next block.
        ctx = fDecoder.SaveContext();
        const TMereni& cur = fDecoder.Current();
        // Only the first record within these bounds sets the start address and first event; an
        // hour of 0 does not count.
        if (!firstDate && cur.year >= 1 && cur.year <= 42404 && cur.hh > 0 && cur.day >= 1 &&
            cur.day <= 31) {
            firstDate = true;
            rec.Addr = q;
            TDateTime dt = 0;
            TryEncodeDateTime({cur.year, cur.month, cur.day, cur.hh, cur.mm, cur.ss, 0}, dt);
            rec.FirstEvent = dt;
        }
    }
    // A block that was not checked is not kept.
    if (fPending > 0) drop();
    // Complete when the final address or the record budget was reached; a break for any other
    // reason leaves the download broken.
    const bool complete = q >= last || records >= budget;
    rec.Result = complete;
    fBrokenDownload = !complete;
    fComplete = complete;
    Trace(Fmt("Celkem vycteni : %d",
              static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count() -
                               static_cast<int64_t>(startTick))));
    // What was committed before the adapter's fault is kept: it was checked block by block.
    if (qdx) Trace("ReadMemory97: adapter fault pattern, download ended early");
    if (superBlock) {
        EmitMessage("! Please try to re-flash QDX firmware / see options tab !");
        EmitState(tSuperBlockError);
    }
    // A restart leaves the terminated flag cleared for the next loop.
    if (fRestartLoop.load() && fNip) fNip->SetTerminated(false);
    // Another logger put in contact during the download: nothing of it is this logger's alone.
    if (OtherLoggerInContact()) {
        TDownload(*this).EndSwappedPass(rec);
        return;
    }
    // A table that cannot be saved is traced only; the data file is still written.
    try {
        fDm.SaveKKTable();
    } catch (const std::exception& e) {
        Trace(std::string("SaveKKTable: ") + e.what());
    }
    fDm.SetKelmorMode(false);
    fDm.SetFileMask(fSet.FileMask);
    const int64_t number = SerialToInt(Trim(fInfo.serial));
    std::string saveError;
    // The serial number as an integer goes to the data file writer; a failure with no text gives
    // no message.
    const bool saved = TDownload(*this).SaveDataFile(static_cast<int32_t>(number), saveError);
    if (saved)
        EmitMessage(Fmt("------FINISHED ! %sData saved into %s%sBinary source to %s", "\r\n",
                        DataFile().c_str(), "\r\n", ""));
    else if (!saveError.empty())
        EmitMessage("The data file could not be written: " + saveError);
    {
        std::lock_guard lock(fLock);
        fSaveError = saveError;
    }
    // Only committed records count; dropped blocks are left out.
    fInfo.iCount = static_cast<uint32_t>(fCommitted.load());
    rec.iCount = fCommitted.load();
    // The bookmark is left as it is: this loop never starts from it.
}

} // namespace nuvar
