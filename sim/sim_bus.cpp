/*
 * Simulates the adapter's serial link for a host driver. Write collects host bytes into a buffer,
 * cuts them into length-prefixed frames (or fixed 8-byte frames while the loader runs) and answers
 * each one. Text frames are passed to the logger in contact, the configured faults are applied,
 * and Emit stamps each reply byte with the time it leaves the wire. Read, Available and the waits
 * ask ReadyLocked how many queued bytes the host may take: either by comparing readyAt with Clock,
 * or through ChipStep's packet model, where fChipAt.host counts the queued bytes already
 * delivered. Public methods take fMutex; the *Locked helpers expect it held.
 */
#include "sim/sim_bus.h"

#include "core/datetime.h"
#include "core/trace.h"
#include "sim/logger.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace nuvar::sim {

namespace {

using TSteady = std::chrono::steady_clock;

// Marks "no time": NextReadyAtLocked returns it when nothing more will arrive, and ChipStep stops
// on it when no byte waits.
constexpr double kNever = std::numeric_limits<double>::infinity();
// A USB packet of the chip holds 64 bytes, 2 of them its status.
constexpr size_t kPacketData = 62;

// 1-Wire CRC-8 (reflected polynomial 0x8C) of the loader frames.
uint8_t LoaderCrc(const uint8_t* d, size_t n) {
    // Processes data bits LSB first: the low bit of crc XOR the data bit decides whether the
    // polynomial is folded in after the shift. The loader frame check runs it over bytes 0..6 and
    // compares the result with byte 7.
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = d[i];
        for (int k = 0; k < 8; ++k) {
            const bool mix = (crc ^ b) & 1;
            crc >>= 1;
            if (mix) crc ^= 0x8C;
            b >>= 1;
        }
    }
    return crc;
}

// Example: {0x41, 0x0D} gives "41 0D  |A.|"; pop_back removes the space after the last hex pair.
std::string HexAndText(const std::vector<uint8_t>& bytes) {
    std::string hex, text;
    char b[4];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%02X ", x);
        hex += b;
        text += (x >= 32 && x < 127) ? static_cast<char>(x) : '.';
    }
    if (!hex.empty()) hex.pop_back();
    return hex + "  |" + text + "|";
}

// Splits a reply text into lines of at most 254 bytes, cutting only before an "@" so that every
// continuation line starts with its own "@" (the records of a "D" reply each begin with one).
std::vector<std::string> SplitLines(const std::string& text) {
    // The search starts at i + 1 so each token keeps its own leading "@": "x@a@b" gives tokens
    // "x", "@a" and "@b".
    std::vector<std::string> tokens;
    for (size_t i = 0; i < text.size();) {
        size_t next = text.find('@', i + 1);
        if (next == std::string::npos) next = text.size();
        tokens.push_back(text.substr(i, next - i));
        i = next;
    }
    std::vector<std::string> lines;
    for (auto& t : tokens) {
        // Tokens are joined while the line stays at most 254 bytes: a 200-byte line plus a 60-byte
        // token starts a new line. A single token longer than 254 is kept whole on its own line.
        if (!lines.empty() && lines.back().size() + t.size() <= 254)
            lines.back() += t;
        else
            lines.push_back(std::move(t));
    }
    return lines;
}

} // namespace

// fEpoch makes Clock start near zero. Seeding from Faults.Seed makes the fault draws repeat from
// run to run. The first logger starts in contact; with no loggers the contact fields keep their
// member defaults.
TSimBus::TSimBus(TScenario scenario) : fScenario(std::move(scenario)) {
    fEpoch = std::chrono::duration<double>(TSteady::now().time_since_epoch()).count();
    fAdapterFw = fScenario.Adapter.Fw;
    fRng.seed(fScenario.Faults.Seed);
    fChip = ChipModelOn(fScenario.Timing);
    fLatencyTimerMs = fScenario.Timing.LatencyTimerMs;
    const TDateTime now = NowUtc();
    for (const auto& def : fScenario.Loggers)
        fLoggers.push_back(std::make_unique<TSimLogger>(def, now));
    if (!fLoggers.empty()) {
        fContact = 0;
        fNextLogger = 1;
    }
}

TSimBus::~TSimBus() = default;

std::unique_ptr<TSimBus> TSimBus::FromName(const std::string& nameOrFile) {
    return std::make_unique<TSimBus>(LoadScenario(nameOrFile));
}

// Seconds on the scale of every readyAt: a source injected by SetTimeSource, else steady time
// since construction.
double TSimBus::Clock() const {
    if (fTime) return fTime();
    return std::chrono::duration<double>(TSteady::now().time_since_epoch()).count() - fEpoch;
}

TDateTime TSimBus::PcNow() const {
    return fNow ? fNow() : NowUtc();
}

// A zero probability returns before drawing, so disabled faults consume no random numbers and the
// draws of the other faults stay the same.
bool TSimBus::Chance(double p) {
    if (p <= 0) return false;
    return std::uniform_real_distribution<double>(0, 1)(fRng) < p;
}

// An unplugged adapter lists nothing. The unrelated device comes first, under a fixed serial.
std::vector<TSimDeviceInfo> TSimBus::Devices() const {
    std::lock_guard lock(fMutex);
    std::vector<TSimDeviceInfo> d;
    if (!fPlugged) return d;
    if (!fScenario.Adapter.OtherDevice.empty())
        d.push_back({"FT9OTHER", fScenario.Adapter.OtherDevice});
    d.push_back({fScenario.Adapter.UsbSerial, fScenario.Adapter.Description});
    return d;
}

void TSimBus::Trace(const std::string& dir, const std::vector<uint8_t>& bytes) {
    if (Tracing()) TraceText(dir + " " + HexAndText(bytes));
}

bool TSimBus::Tracing() const {
    return fTrace || TraceOn();
}

void TSimBus::TraceText(const std::string& line) {
    if (fTrace) fTrace(line);
    TraceLine(tsSim, line);
}

// Example: 10 bits at 500000 baud is 20 µs per byte. It is 0 when not timed, so every byte is due
// at once.
double TSimBus::ByteSeconds() const {
    const auto& t = fScenario.Timing;
    return Timed() ? static_cast<double>(t.BitsPerByte) / t.Baud : 0;
}

// A reply starts once the frame's last byte is in (fFrameAt) plus the logger's latency, but never
// before the previous reply has left (fWireFreeAt); each byte is due when its last bit arrives.
// Example: fFrameAt 1.0, latency 0.05 and 20 µs bytes give three bytes due at 1.05002, 1.05004 and
// 1.05006.
void TSimBus::Emit(const std::vector<uint8_t>& bytes, double latencySec) {
    Trace("<", bytes);
    const double byteTime = ByteSeconds();
    fWireBytes += bytes.size();
    double at = Timed() ? fFrameAt + latencySec : 0;
    at = std::max(at, fWireFreeAt);
    for (uint8_t b : bytes) {
        at += byteTime;
        fOut.push_back({b, at});
    }
    fWireFreeAt = at;
    fReadable.notify_all();
}

void TSimBus::Write(const uint8_t* data, size_t n) {
    std::lock_guard lock(fMutex);
    if (!fPlugged) return;
    // fWireBytes counts both directions; Emit adds the reply bytes.
    fWireBytes += n;
    // With the chip model the command bytes cross the wire one after another behind the ones
    // still on it, and a frame is answered once its last byte is in the adapter.
    const double now = Timed() ? Clock() : 0;
    const double byteTime = fChip ? ByteSeconds() : 0;
    const double start = fChip ? std::max(now, fTxFreeAt) : now;
    if (fChip) fTxFreeAt = start + static_cast<double>(n) * byteTime;
    // Bytes left over from an earlier Write already crossed the wire. take therefore counts only
    // this call's bytes toward the frame end. Example: 2 carried bytes and a 5-byte frame give
    // fFrameAt = start + 3 byteTimes. taken accumulates, so a second frame in the same write ends
    // later.
    const auto carried = static_cast<ptrdiff_t>(fIn.size()); // an unfinished frame's bytes
    ptrdiff_t taken = 0;
    auto take = [&](size_t k) {
        taken += static_cast<ptrdiff_t>(k);
        fFrameAt = start + static_cast<double>(std::max<ptrdiff_t>(taken - carried, 0)) * byteTime;
    };
    fIn.insert(fIn.end(), data, data + n);
    // A handler may unplug the adapter (RemoveAdapterAfter); parsing then stops and the remaining
    // bytes stay in fIn.
    while (fPlugged) {
        if (fLoader) {
            // Loader frames have no length byte: always 8 bytes, answered one by one.
            if (fIn.size() < 8) break;
            std::vector<uint8_t> frame(fIn.begin(), fIn.begin() + 8);
            fIn.erase(fIn.begin(), fIn.begin() + 8);
            take(8);
            HandleLoaderFrame(frame);
            continue;
        }
        if (fIn.empty()) break;
        // The first byte counts the bytes that follow it. A zero byte is consumed alone and gets
        // no reply.
        const size_t len = fIn[0];
        if (len == 0) {
            fIn.erase(fIn.begin());
            take(1);
            continue;
        }
        // An incomplete frame waits in fIn for the next Write.
        if (fIn.size() < len + 1) break;
        std::vector<uint8_t> frame(fIn.begin(), fIn.begin() + static_cast<ptrdiff_t>(len + 1));
        fIn.erase(fIn.begin(), fIn.begin() + static_cast<ptrdiff_t>(len + 1));
        take(len + 1);
        HandleFrame(frame);
    }
}

void TSimBus::HandleLoaderFrame(const std::vector<uint8_t>& frame) {
    ++fFrames;
    Trace("> loader", frame);
    // Accepted only when byte 0 equals the adapter's Hw byte and byte 7 is the CRC of bytes 0..6.
    // An accepted frame is answered 0x00, any other 0xEE.
    const bool ok = frame[0] == fScenario.Adapter.Hw && LoaderCrc(frame.data(), 7) == frame[7];
    // Counting accepted frames is what lets a later 0x60 frame change the firmware byte.
    if (ok) ++fLoaderFwSeen;
    Emit({static_cast<uint8_t>(ok ? 0x00 : 0xEE)}, 0);
}

void TSimBus::HandleFrame(const std::vector<uint8_t>& frame) {
    ++fFrames;
    const auto& a = fScenario.Adapter;
    const size_t len = frame[0];
    const uint8_t code = frame[1];
    // Text frames are 0x55 then 0x40; a trailing 0x0D is not part of the command.
    if (len >= 3 && code == 0x55 && frame[2] == 0x40) {
        // A logger text frame: the characters between $40 and the closing $0D.
        size_t end = frame.size();
        if (frame.back() == 0x0D) --end;
        Trace(">", frame);
        HandleText(std::string(frame.begin() + 3, frame.begin() + static_cast<ptrdiff_t>(end)));
    } else {
        Trace(">", frame);
        // One-byte commands: F0 returns 0 then Number big-endian (0x12345678 gives 00 12 34 56
        // 78), F1 returns Hw and firmware, C0 returns 0x55 with a logger in contact or 0xFE
        // without, and FA enters the loader. Unknown frames get 255.
        if (len == 1 && code == 0xF0)
            Emit({0, static_cast<uint8_t>(a.Number >> 24), static_cast<uint8_t>(a.Number >> 16),
                  static_cast<uint8_t>(a.Number >> 8), static_cast<uint8_t>(a.Number)},
                 0);
        else if (len == 1 && code == 0xF1)
            Emit({0, a.Hw, fAdapterFw}, 0);
        else if (len == 1 && code == 0xC0)
            Emit({static_cast<uint8_t>(fContact >= 0 ? 0x55 : 0xFE)}, 0);
        else if (len == 1 && code == 0xFA) {
            Emit({0}, 0);
            fLoader = true;
            fLoaderFwSeen = 0;
        } else if (len == 3 && code == 0x60) {
            // The firmware byte changes only if a loader frame was accepted since FA. Either way
            // the count is reset, so the next change needs another accepted frame.
            if (fLoaderFwSeen > 0) fAdapterFw = frame[3];
            fLoaderFwSeen = 0;
            Emit({0}, 0);
        } else
            Emit({255}, 0);
    }
    const int removeAfter = fScenario.Faults.RemoveAdapterAfter;
    // Checked after the frame's reply has been emitted, so the Nth frame is still answered.
    // fFrames keeps counting, and the fault is counted only on the change from plugged.
    if (removeAfter > 0 && fFrames >= static_cast<uint64_t>(removeAfter)) {
        if (fPlugged) ++fFaultCounts.AdapterRemoved;
        fPlugged = false;
        if (Tracing()) TraceText("- adapter removed");
    }
}

// Resets the per-contact counters. With Cycle, the index wraps to 0 past the end; otherwise
// contact ends. Example: two loggers with fNextLogger 2 give -1, or contact 0 and fNextLogger 1
// with Cycle.
void TSimBus::AdvanceContactLocked() {
    fCommandsToLogger = 0;
    fLeaveCountdown = -1;
    if (fScenario.Cycle && fNextLogger >= static_cast<int>(fLoggers.size())) fNextLogger = 0;
    if (fNextLogger < static_cast<int>(fLoggers.size()))
        fContact = fNextLogger++;
    else
        fContact = -1;
    if (Tracing())
        TraceText(fContact >= 0 ? "- logger " + fLoggers[fContact]->Serial() + " in contact"
                                : std::string("- no logger in contact"));
}

void TSimBus::HandleText(const std::string& cmd) {
    ++fTextCommands;
    const auto& f = fScenario.Faults;
    // The logger's answer time applies only when the scenario enables timing.
    const double latency = fScenario.Timing.Enabled ? fScenario.Timing.LatencyMs / 1000.0 : 0;
    if (fContact < 0) {
        Emit({254}, latency);
        return;
    }
    ++fCommandsToLogger;
    // Once the count exceeds N, this command is answered by the next logger. Its count was reset
    // to 0 and does not include this command.
    if (f.RemoveLoggerAfter > 0 && fCommandsToLogger > f.RemoveLoggerAfter) {
        if (Tracing()) TraceText("- logger removed");
        ++fFaultCounts.LoggerRemoved;
        AdvanceContactLocked();
        if (fContact < 0) {
            Emit({254}, latency);
            return;
        }
    }
    TSimLogger& lg = *fLoggers[static_cast<size_t>(fContact)];
    // A lost answer returns before the logger is asked, so its memory and counters do not move for
    // this command.
    if (Chance(f.NoAnswer)) {
        ++fFaultCounts.NoAnswer;
        Emit({254}, latency);
        return;
    }
    // The && skips the random draw for every command other than "D".
    const bool pointerFault = cmd == "D" && Chance(f.Pointer);
    if (pointerFault) ++fFaultCounts.Pointer;
    lg.KeepMeasuring(Clock(), PcNow());
    TSimReply r = lg.Command(cmd, PcNow(), pointerFault);
    // Random and Replace damage is applied first, then the logger's own scripted Damage entries
    // edit the result.
    DamageReply(cmd, r);
    lg.Damage(cmd, r);

    std::vector<uint8_t> out;
    // Framing: a lone 254 means no answer. A firmware ack is 0x7F, optionally "!" text CR, then
    // ".". Otherwise each line ends with CR plus 127, or "." after the last line; "@a","@b" give
    // "@a\r\x7F@b\r.".
    if (r.NoAnswer) {
        out.push_back(254);
    } else if (r.FirmwareAck) {
        // 127 at once for the line transfer; a text after the "!" trailer for a plain command.
        std::string framed(1, '\x7F');
        if (!r.Text.empty()) framed += "!" + r.Text + "\r";
        framed += '.';
        out.assign(framed.begin(), framed.end());
    } else {
        const auto lines = SplitLines(r.Text);
        // lines.size() means no repeat. Otherwise one random line is sent ending CR "!" and then
        // sent again normally.
        const size_t repeatAt =
            Chance(f.Repeat) ? std::uniform_int_distribution<size_t>(0, lines.size() - 1)(fRng)
                             : lines.size();
        const bool bug = Chance(f.QdxBug);
        if (repeatAt < lines.size()) ++fFaultCounts.Repeat;
        if (bug) ++fFaultCounts.QdxBug;
        for (size_t i = 0; i < lines.size(); ++i) {
            const bool last = i + 1 == lines.size();
            if (i == repeatAt) {
                out.insert(out.end(), lines[i].begin(), lines[i].end());
                out.push_back(0x0D);
                out.push_back('!');
            }
            out.insert(out.end(), lines[i].begin(), lines[i].end());
            // The last line then ends 127 127 instead of CR ".".
            if (last && bug) {
                out.push_back(127);
                out.push_back(127);
            } else {
                out.push_back(0x0D);
                out.push_back(last ? '.' : 127);
            }
        }
        // These act on the framed bytes, terminators included. The XOR mask is 1..255, so a
        // corrupted byte always differs: 0x40 with mask 1 becomes 0x41.
        if (f.Drop > 0 || f.Corrupt > 0) {
            std::vector<uint8_t> damaged;
            for (uint8_t b : out) {
                if (Chance(f.Drop)) {
                    ++fFaultCounts.Drop;
                    continue;
                }
                if (Chance(f.Corrupt)) {
                    ++fFaultCounts.Corrupt;
                    b = static_cast<uint8_t>(
                        b ^ (1 + std::uniform_int_distribution<int>(0, 254)(fRng)));
                }
                damaged.push_back(b);
            }
            out.swap(damaged);
        }
    }
    // The trace shows the text after DamageReply and the logger's Damage, but before repeats,
    // framing and wire faults.
    if (Tracing()) TraceText("  logger " + lg.Serial() + ": \"" + cmd + "\" -> \"" + r.Text + "\"");
    Emit(out, latency);

    const auto& def = lg.Def();
    // A "B=" that leaves the read pointer at or past the end starts a countdown. The next command
    // decrements it to 0, and contact moves on after that command is answered.
    if (def.LeaveAfterDownload && cmd.rfind("B=", 0) == 0 && lg.ReadPointer() >= lg.EndPointer())
        fLeaveCountdown = 1; // the clock is set after the bookmark
    else if (fLeaveCountdown > 0)
        --fLeaveCountdown;
    // LeaveAfter counts this logger's commands, including the one just answered.
    if (fLeaveCountdown == 0 || (def.LeaveAfter > 0 && fCommandsToLogger >= def.LeaveAfter))
        AdvanceContactLocked();
}

void TSimBus::DamageReply(const std::string& cmd, TSimReply& r) {
    const auto& f = fScenario.Faults;
    if (r.NoAnswer || r.FirmwareAck) return;
    // Only replies that carry text are counted, separately for each exact command string, starting
    // at 1.
    const int nth = ++fRepliesTo[cmd];
    for (const auto& x : f.Replace) {
        // A Replace hit substitutes the whole text and skips the random damage below.
        if (x.Command == cmd && x.Nth == nth) {
            r.Text = x.Text;
            ++fFaultCounts.Replaced;
            return;
        }
    }
    if (f.Damage <= 0 || (cmd != "D" && cmd != "E")) return;
    // Characters that no field of a memory reply holds at any place.
    static constexpr std::string_view kForeign = "gqwz~ \t";
    std::string out;
    out.reserve(r.Text.size());
    for (const char c : r.Text) {
        // Each character is hit with probability Damage. Half of the hits drop it; the rest
        // replace it with a different character, and the loop redraws until it differs.
        if (!Chance(f.Damage)) {
            out.push_back(c);
            continue;
        }
        ++fFaultCounts.Damage;
        if (Chance(0.5)) continue; // lost
        char to = c;
        while (to == c)
            to =
                f.DamageAny
                    ? static_cast<char>(std::uniform_int_distribution<int>(0x20, 0x7E)(fRng))
                    : kForeign[std::uniform_int_distribution<size_t>(0, kForeign.size() - 1)(fRng)];
        out.push_back(to);
    }
    r.Text.swap(out);
}

// The chip's next packet at or before `until`: moves c past it and returns the data bytes it
// carried (0: a status packet, or a run of them), or -1 when there is none by then.
int TSimBus::ChipStep(TChip& c, double until) const {
    // timerFrom is when the latency timer last restarted; every packet sent restarts it.
    const double period = fLatencyTimerMs / 1000.0;
    const size_t pending = fOut.size() - c.host;
    // Expiries before the first byte waiting in the chip carry no data: skip them together.
    const double first = pending > 0 ? fOut[c.host].readyAt : until;
    if (std::isinf(first)) return -1;
    const double horizon = std::min(first, until);
    // Several expiries before the horizon collapse into one status step. Example: a 16 ms timer
    // from 0 and a first byte at 0.050 give k = 3, timerFrom 0.048 and a return of 0.
    if (horizon - c.timerFrom > period) {
        double k = std::floor((horizon - c.timerFrom) / period);
        // If the horizon falls exactly on an expiry, that expiry is left to the packet code below.
        if (c.timerFrom + k * period >= horizon) k -= 1;
        if (k >= 1) {
            c.timerFrom += k * period;
            return 0;
        }
    }
    // At the next expiry, the bytes that reached the chip by then go out, at most 62.
    const double tick = c.timerFrom + period;
    double at = tick;
    size_t n = 0;
    const size_t window = std::min(pending, kPacketData);
    while (n < window && fOut[c.host + n].readyAt <= tick)
        ++n;
    // A full packet leaves as soon as its 62nd byte is in, if that comes before the expiry.
    if (pending >= kPacketData) {
        const double full = std::max(fOut[c.host + kPacketData - 1].readyAt, c.timerFrom);
        if (full <= at) {
            at = full;
            n = kPacketData;
        }
    }
    // Only the first event character in the window is looked at. If it is in before the chosen
    // time, the packet ends with it.
    if (fEventCharOn) {
        for (size_t i = 0; i < window; ++i) {
            if (fOut[c.host + i].b != fEventChar) continue;
            const double ev = std::max(fOut[c.host + i].readyAt, c.timerFrom);
            if (ev <= at) {
                at = ev;
                n = i + 1;
            }
            break;
        }
    }
    // Nothing is due by until: c is left unchanged.
    if (at > until) return -1;
    c.host += n;
    c.timerFrom = at;
    return static_cast<int>(n);
}

void TSimBus::AdvanceChipLocked() {
    const double now = Clock();
    const size_t before = fChipAt.host;
    // Steps until no packet is due by now, so fChipAt.host counts the bytes delivered so far.
    while (ChipStep(fChipAt, now) >= 0) {
    }
    if (fChipAt.host != before) fReadable.notify_all();
}

size_t TSimBus::ReadyLocked() {
    if (fChip) {
        AdvanceChipLocked();
        return fChipAt.host;
    }
    if (fOut.empty()) return 0;
    // Untimed queues whose bytes are all due at 0 are fully readable without a search.
    if (!fScenario.Timing.Enabled && fOut.back().readyAt <= 0) return fOut.size();
    const double now = Clock();
    // upper_bound relies on readyAt ascending, which Emit keeps by starting each reply at
    // fWireFreeAt.
    const auto it = std::upper_bound(fOut.begin(), fOut.end(), now,
                                     [](double t, const TOutByte& o) { return t < o.readyAt; });
    return static_cast<size_t>(it - fOut.begin());
}

// When more bytes become readable without anything written (kNever: not without).
double TSimBus::NextReadyAtLocked() {
    const size_t ready = ReadyLocked();
    if (ready == fOut.size()) return kNever;
    if (!fChip) return fOut[ready].readyAt;
    // Steps on a copy, passing over status packets, to the first packet that carries data; its
    // time is returned.
    TChip c = fChipAt;
    for (;;) {
        const int n = ChipStep(c, kNever);
        if (n < 0) return kNever;
        if (n > 0) return c.timerFrom;
    }
}

// Drops the reply bytes, counting those the host had as gone.
void TSimBus::DropOutLocked() {
    // Bytes the host could have read count as gone, so Arrived never decreases across a purge.
    fGone += ReadyLocked();
    fOut.clear();
    fChipAt.host = 0;
    fWireFreeAt = 0;
}

size_t TSimBus::Available() {
    std::lock_guard lock(fMutex);
    return ReadyLocked();
}

size_t TSimBus::Read(uint8_t* out, size_t max) {
    std::lock_guard lock(fMutex);
    const size_t n = std::min(max, ReadyLocked());
    for (size_t i = 0; i < n; ++i) {
        out[i] = fOut.front().b;
        fOut.pop_front();
    }
    fGone += n;
    // fChipAt.host indexes fOut, so it shifts with the front removal.
    if (fChip) fChipAt.host -= n;
    return n;
}

// Sleeps until done() holds or the time is out, waking when bytes are due and when the bus is
// poked (a write, a purge, a new latency timer).
bool TSimBus::WaitLocked(std::unique_lock<std::mutex>& lock, int timeoutMs,
                         const std::function<bool()>& done) {
    const auto deadline = TSteady::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    for (;;) {
        if (done()) return true;
        const auto now = TSteady::now();
        if (now >= deadline) return false;
        auto wake = deadline;
        // due is converted from Clock seconds to a steady deadline, with 1 µs added so rounding
        // does not wake early. Values of an hour or more, kNever included, leave only the deadline
        // and notifications.
        const double due = NextReadyAtLocked() - Clock();
        if (due < 3600)
            wake = std::min(wake, now + std::chrono::microseconds(
                                            static_cast<int64_t>(std::max(0.0, due) * 1e6) + 1));
        fReadable.wait_until(lock, wake);
    }
}

bool TSimBus::WaitReadable(int timeoutMs) {
    std::unique_lock lock(fMutex);
    return WaitLocked(lock, timeoutMs, [&] { return ReadyLocked() > 0; });
}

uint64_t TSimBus::Arrived() {
    std::lock_guard lock(fMutex);
    return fGone + ReadyLocked();
}

// It counts every byte that has reached the host, read or not, so a caller comparing with seen
// notices new bytes even after other reads. It returns the count on timeout too.
uint64_t TSimBus::WaitArrival(uint64_t seen, int timeoutMs) {
    std::unique_lock lock(fMutex);
    WaitLocked(lock, timeoutMs, [&] { return fGone + ReadyLocked() > seen; });
    return fGone + ReadyLocked();
}

bool TSimBus::ChipModel() const {
    std::lock_guard lock(fMutex);
    return fChip;
}

bool TSimBus::SetLatencyTimer(int ms) {
    // Values outside 1..255 are refused and change nothing.
    if (ms < 1 || ms > 255) return false;
    std::lock_guard lock(fMutex);
    if (fChip) AdvanceChipLocked(); // the packets due under the old timer have gone
    fLatencyTimerMs = ms;
    fReadable.notify_all();
    return true;
}

int TSimBus::LatencyTimer() const {
    std::lock_guard lock(fMutex);
    return fLatencyTimerMs;
}

void TSimBus::SetEventChar(uint8_t c, bool enabled) {
    std::lock_guard lock(fMutex);
    if (fChip) AdvanceChipLocked();
    fEventChar = c;
    fEventCharOn = enabled;
    fReadable.notify_all();
}

void TSimBus::SetDtr(bool on) {
    std::lock_guard lock(fMutex);
    // Raising DTR after it was low restarts the adapter: the loader ends.
    if (on && !fDtr && fLoader) {
        fLoader = false;
        fIn.clear();
        if (Tracing()) TraceText("- adapter restarted, loader left");
    }
    fDtr = on;
}

void TSimBus::SetRts(bool on) {
    std::lock_guard lock(fMutex);
    fRts = on;
}

void TSimBus::Purge() {
    std::lock_guard lock(fMutex);
    DropOutLocked();
    // In the loader, pending frame bytes survive the purge.
    if (!fLoader) fIn.clear();
}

bool TSimBus::Dtr() const {
    std::lock_guard lock(fMutex);
    return fDtr;
}

bool TSimBus::Rts() const {
    std::lock_guard lock(fMutex);
    return fRts;
}

void TSimBus::SetTrace(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(fMutex);
    fTrace = std::move(sink);
}

void TSimBus::SetFaults(const TSimFaults& faults) {
    std::lock_guard lock(fMutex);
    fScenario.Faults = faults;
    // Reseeding restarts the draws, so the same faults repeat from this point.
    fRng.seed(faults.Seed);
}

void TSimBus::SetTiming(const TSimTiming& timing) {
    std::lock_guard lock(fMutex);
    // Read before the switch so the bytes readable now stay readable under the chip model.
    const size_t ready = ReadyLocked();
    const bool chipBefore = fChip;
    fScenario.Timing = timing;
    fChip = ChipModelOn(timing);
    fLatencyTimerMs = timing.LatencyTimerMs;
    if (fChip && !chipBefore) {
        // What was readable stays readable; the timer starts now.
        fChipAt = {ready, Clock()};
        fTxFreeAt = 0;
    }
    if (!Timed()) fWireFreeAt = 0;
    fReadable.notify_all();
}

void TSimBus::SetClock(std::function<TDateTime()> nowUtc) {
    std::lock_guard lock(fMutex);
    fNow = std::move(nowUtc);
}

void TSimBus::SetTimeSource(std::function<double()> seconds) {
    std::lock_guard lock(fMutex);
    fTime = std::move(seconds);
}

int TSimBus::LoggerInContact() const {
    std::lock_guard lock(fMutex);
    return fContact;
}

void TSimBus::PutLogger(int index) {
    std::lock_guard lock(fMutex);
    // An index out of range leaves no logger in contact and keeps fNextLogger as it was.
    fContact = index >= 0 && index < static_cast<int>(fLoggers.size()) ? index : -1;
    fCommandsToLogger = 0;
    fLeaveCountdown = -1;
    if (fContact >= 0) fNextLogger = fContact + 1;
}

void TSimBus::NextLogger() {
    std::lock_guard lock(fMutex);
    AdvanceContactLocked();
}

void TSimBus::SetAdapterPlugged(bool plugged) {
    std::lock_guard lock(fMutex);
    if (plugged && !fPlugged) {
        // Powered up again: the chip's settings are back at their defaults.
        fLatencyTimerMs = fScenario.Timing.LatencyTimerMs;
        fEventCharOn = false;
        fChipAt.timerFrom = Clock();
    }
    fPlugged = plugged;
    // Unplugging drops the replies and partial frames and ends the loader.
    if (!plugged) {
        DropOutLocked();
        fIn.clear();
        fLoader = false;
    }
}

bool TSimBus::AdapterPlugged() const {
    std::lock_guard lock(fMutex);
    return fPlugged;
}

bool TSimBus::InLoader() const {
    std::lock_guard lock(fMutex);
    return fLoader;
}

int TSimBus::LoggerCount() const {
    std::lock_guard lock(fMutex);
    return static_cast<int>(fLoggers.size());
}

// f runs under the bus mutex; at() throws on a bad index.
void TSimBus::WithLogger(int index, const std::function<void(TSimLogger&)>& f) {
    std::lock_guard lock(fMutex);
    f(*fLoggers.at(static_cast<size_t>(index)));
}

std::vector<std::string> TSimBus::GroundTruth(int index, bool fromBookmark) const {
    std::lock_guard lock(fMutex);
    const TSimLogger& lg = *fLoggers.at(static_cast<size_t>(index));
    // The expected data lines from the bookmark's start, or from address 0.
    return lg.DataLines(fromBookmark ? lg.BookmarkStart() : 0);
}

std::vector<std::string> TSimBus::GroundTruthFromDate(int index, TDateTime day) const {
    std::lock_guard lock(fMutex);
    const TSimLogger& lg = *fLoggers.at(static_cast<size_t>(index));
    return lg.DataLines(lg.FirstDateFrom(day));
}

uint8_t TSimBus::AdapterFw() const {
    std::lock_guard lock(fMutex);
    return fAdapterFw;
}

uint64_t TSimBus::FramesIn() const {
    std::lock_guard lock(fMutex);
    return fFrames;
}

uint64_t TSimBus::WireBytes() const {
    std::lock_guard lock(fMutex);
    return fWireBytes;
}

double TSimBus::WireSeconds() const {
    std::lock_guard lock(fMutex);
    const auto& t = fScenario.Timing;
    // Counts both directions at the configured baud, whether or not the bus keeps time.
    return static_cast<double>(fWireBytes) * t.BitsPerByte / t.Baud;
}

uint64_t TSimBus::TextCommands() const {
    std::lock_guard lock(fMutex);
    return fTextCommands;
}

TSimFaultCounts TSimBus::FaultCounts() const {
    std::lock_guard lock(fMutex);
    return fFaultCounts;
}

} // namespace nuvar::sim
