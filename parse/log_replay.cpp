#include "parse/log_replay.h"

#include "core/decode.h"
#include "core/format.h"
#include "core/text.h"

#include <cstdio>
#include <utility>

namespace nuvar {

namespace {

constexpr auto npos = std::string_view::npos;
// Read starts whose decoder context is kept: a block is read again from its own start, never
// from further back (cells read one by one go in blocks of 64).
constexpr size_t kKeptContexts = 66;

// "S=$00ABC8": the address the command sets; false for any other command.
bool SetPointerCommand(std::string_view cmd, uint32_t& out) {
    if (!cmd.starts_with("S=$")) return false;
    int64_t v = 0;
    if (!TryParseHex(cmd.substr(3), v) || v < 0) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// The engine takes a reply as no answer when the character after "@" is none of these.
bool ShapedReply(std::string_view reply) {
    if (reply.empty()) return false;
    const size_t at = reply.find('@');
    const size_t p = at == npos ? 0 : at + 1;
    if (reply.size() <= p + 2) return true;
    const char c2 = reply[p + 1];
    const char c1 = p >= 1 ? reply[p] : '\0';
    return c2 == '.' || c2 == '=' || c2 == 'T' || c1 == 'D' || c1 == '=';
}

// Where a reply was read: its records lie before the cell that closes it, whose address the
// reply names. False when it names none.
bool ReadAddress(std::string_view reply, uint32_t& out) {
    size_t n = 0;
    while (reply.size() - n * kRecordLength >= kRecordLength &&
           reply.substr(n * kRecordLength, 2) == "@D")
        ++n;
    std::string_view rest = reply.substr(n * kRecordLength);
    rest = rest.substr(0, rest.find(';'));
    const size_t eq = rest.find("=$");
    if (eq == npos) return false;
    int64_t v = 0;
    if (!TryParseHex(rest.substr(eq + 2), v) || v < static_cast<int64_t>(8 * n)) return false;
    out = static_cast<uint32_t>(v - static_cast<int64_t>(8 * n));
    return true;
}

bool SerialNumber(std::string_view text) {
    int v = 0;
    int64_t h = 0;
    return TryParseInt(text, v) || TryParseHex("$" + std::string(text), h);
}

} // namespace

std::string ResumeNote(uint32_t address, int32_t index, bool experiment, bool continuing) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s $%06X %d%s", continuing ? "continue" : "resume",
                  address & 0xFFFFFF, index, experiment ? " E" : "");
    return buf;
}

std::string SkipNote(uint32_t from, uint32_t to) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "skip $%06X $%06X", from & 0xFFFFFF, to & 0xFFFFFF);
    return buf;
}

std::string SerialInLine(std::string_view line) {
    const size_t p = line.rfind("@#=");
    if (p == npos) return {};
    std::string_view value = line.substr(p + 3);
    value = value.substr(0, value.find(','));
    // The engine takes eight characters of the reply as the serial.
    std::string serial = Trim(value.substr(0, 8));
    return !serial.empty() && SerialNumber(serial) ? serial : std::string();
}

TLogReplay::TLogReplay(const TDecoderSettings& settings) : fSettings(settings) {
    fDecoder.OnRecord = [this](TMereni m) { fDownload.Records.push_back(std::move(m)); };
    fDecoder.OnExperiment = [this] { fDownload.Experiment = true; };
}

void TLogReplay::Replay(const std::vector<std::string>& lines) {
    // A download opens with its serial marker right before its first command, "P". A log
    // written before downloads were marked so has no such pair: then every read of the
    // bookmark opens one, as far as such a log tells.
    fMarked = false;
    for (size_t i = 0; i + 1 < lines.size() && !fMarked; ++i)
        fMarked = IsMarker(lines[i]) && NextCommand(lines, i) == "P";
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string line = Trim(lines[i]);
        if (line.empty()) continue;
        if (line.starts_with(">> ")) {
            const std::string_view cmd = std::string_view(line).substr(3);
            if (const std::string serial = SerialInLine(cmd); !serial.empty()) {
                const bool opens = fMarked ? cmd.starts_with("#@#=") && NextCommand(lines, i) == "P"
                                           : serial != fSerial;
                SerialSeen(serial, opens);
                fCommand.clear();
                continue;
            }
            Command(cmd);
        } else if (line.starts_with("<<")) {
            Reply(std::string_view(line).substr(2));
        } else if (line.starts_with("## ")) {
            Note(std::string_view(line).substr(3));
        }
    }
    Flush();
}

bool TLogReplay::IsMarker(std::string_view line) {
    const std::string l = Trim(line);
    return l.starts_with(">> #@#=") && !SerialInLine(l).empty();
}

std::string TLogReplay::NextCommand(const std::vector<std::string>& lines, size_t i) {
    for (size_t j = i + 1; j < lines.size(); ++j) {
        const std::string l = Trim(lines[j]);
        if (l.empty()) continue;
        return l.starts_with(">> ") ? l.substr(3) : std::string();
    }
    return {};
}

void TLogReplay::SerialSeen(const std::string& serial, bool opens) {
    if (opens) {
        Flush();
        fSerial = serial;
        fInDownload = true;
        fDownload = TLogDownload{};
        fDownload.Serial = serial;
        // The kind the logger's header gave the engine; without one, the serial's.
        const bool header =
            fHeaderSerial == serial || (fHeaderSerial.empty() && fHeaderKind != dUnknown);
        fDownload.DeviceType = header ? fHeaderKind : KindFromSerial(serial, false);
        StartSession();
        return;
    }
    if (serial == fSerial) return;
    // Another logger: what was read before is not its.
    Flush();
    fSerial = serial;
}

void TLogReplay::HeaderReply(std::string_view reply) {
    RFirmware h;
    try {
        DecodeHeader(reply, h);
    } catch (const EDecodeError&) {
        return;
    }
    fHeaderSerial = Trim(h.Serial);
    fHeaderKind = h.DeviceType;
    if (fHeaderSerial.empty() || fHeaderSerial == fSerial) return;
    if (!fMarked) {
        SerialSeen(fHeaderSerial, true);
        return;
    }
    Flush();
    fSerial = fHeaderSerial;
}

void TLogReplay::StartSession() {
    ResetDecoder();
    fEarlier = std::move(fDownload.Records);
    fDownload.Records.clear();
    fSession = false;
    fPointer = fNext = kNowhere;
}

void TLogReplay::ResetDecoder() {
    TDecoderSettings s = fSettings;
    s.Serial = fDownload.Serial;
    s.DeviceType = fDownload.DeviceType;
    s.LoggerMode = 0;
    s.RepairMode = false;
    fDecoder.Settings = s;
    fDecoder.ResetForDownload();
    fDownload.Experiment = false;
    fBlockRead = false;
    fProbe = fZeroSet = false;
    fContexts.clear();
}

void TLogReplay::Flush() {
    if (fInDownload && fSession && OnDownload) OnDownload(std::move(fDownload));
    fInDownload = false;
    fSession = false;
    fDownload = TLogDownload{};
    fContexts.clear();
}

void TLogReplay::Command(std::string_view cmd) {
    fCommand = std::string(cmd);
    if (!fInDownload) return;
    uint32_t resent = 0;
    const bool resend =
        fUnansweredSet && SetPointerCommand(cmd, resent) && resent == *fUnansweredSet;
    fUnansweredSet.reset();
    // The engine sends an unanswered pointer set again: the pointer has not moved since.
    if (resend) return;
    if (fZeroSet) {
        // The pointer set to 0 and read back is the adapter's probe after its fault pattern:
        // what it reads there is not decoded. Set to 0 and read, it is a block read again.
        fZeroSet = false;
        if (cmd == "S") {
            fProbe = true;
            return;
        }
        SetPointer(0);
    }
    uint32_t address = 0;
    if (cmd == "B") {
        // Every read of the memory asks for the bookmark first: what an earlier read of this
        // download decoded (a read again after a lost last block) is not in its file.
        StartSession();
        return;
    }
    if (SetPointerCommand(cmd, address)) {
        fProbe = false;
        if (address == 0 && fSession) {
            fPointer = 0;
            fZeroSet = true;
            return;
        }
        SetPointer(address);
    }
}

void TLogReplay::Reply(std::string_view reply) {
    std::string cmd;
    cmd.swap(fCommand);
    uint32_t set = 0;
    if (reply.empty() && SetPointerCommand(cmd, set)) fUnansweredSet = set;
    if (cmd == "!SPACE") {
        HeaderReply(reply);
        return;
    }
    if (!fInDownload || (cmd != "D" && cmd != "E")) return;
    ReadReply(reply);
}

void TLogReplay::SetPointer(uint32_t address) {
    fPointer = address;
    if (!fSession) {
        // Where the download begins to read.
        fSession = true;
        fNext = address;
        return;
    }
    ReadAgainFrom(address);
}

bool TLogReplay::ReadAgainFrom(uint32_t address) {
    if (static_cast<int64_t>(address) > fNext) return false;
    const auto it = fContexts.find(address);
    if (it == fContexts.end()) return false; // a probe far back, not a block read again
    // What was decoded from the block's start goes, and the context it began with comes back.
    while (!fDownload.Records.empty() &&
           static_cast<uint32_t>(fDownload.Records.back().Address) >= address)
        fDownload.Records.pop_back();
    fDecoder.RestoreContext(it->second);
    fContexts.erase(fContexts.upper_bound(address), fContexts.end());
    fNext = address;
    fBlockRead = false;
    return true;
}

void TLogReplay::ReadReply(std::string_view reply) {
    const bool blockRead = fBlockRead;
    fBlockRead = false;
    int64_t at = fPointer;
    fPointer = kNowhere;
    if (fProbe) return;
    // No answer: the engine decoded nothing of it.
    if (!ShapedReply(reply)) return;
    // The reply tells where it was read; a log without pointer commands tells it no other way.
    if (uint32_t named = 0; ReadAddress(reply, named)) at = named;
    if (at == kNowhere) return;
    if (!fSession) {
        fSession = true;
        fNext = at;
    }
    // Read elsewhere (a probe): not decoded.
    if (at != fNext && !ReadAgainFrom(static_cast<uint32_t>(at))) return;
    if (OnReply) OnReply(std::string(reply));
    const auto address = static_cast<uint32_t>(at);
    fContexts[address] = fDecoder.SaveContext();
    while (fContexts.size() > kKeptContexts)
        fContexts.erase(fContexts.begin());
    const TBlockSplit split = fDecoder.DecodeBlock(reply, static_cast<int32_t>(address));
    if (!split.HasAddress) return; // read again from its start
    const auto tail = static_cast<uint32_t>(split.Address);
    fPointer = static_cast<int64_t>(tail) + 8;
    if (IsExperimentCell(split.Rest) && !(blockRead && split.Records == 0)) {
        // Read again in block form, for its seconds.
        fNext = tail;
        fBlockRead = true;
        return;
    }
    fNext = static_cast<int64_t>(tail) + 8;
    int32_t count = 0;
    fDecoder.DecodeE(split.Rest, count);
}

void TLogReplay::Note(std::string_view note) {
    if (!fInDownload || !fSession) return;
    std::vector<std::string> f;
    SplitText(note, ' ', f, false);
    auto hex = [](const std::string& t, uint32_t& out) {
        int64_t v = 0;
        if (!t.starts_with('$') || !TryParseHex(t.substr(1), v) || v < 0 || v > 0xFFFFFF)
            return false;
        out = static_cast<uint32_t>(v);
        return true;
    };
    uint32_t a = 0, b = 0;
    int index = 0;
    if (f.size() >= 3 && (f[0] == "resume" || f[0] == "continue") && hex(f[1], a) &&
        TryParseInt(f[2], index) && index >= 0 && fPointer != kNowhere) {
        // The read proper begins where the pointer was just set (the reads before it checked
        // the point); the cells below `a` are read only for their date.
        ResetDecoder();
        fDownload.Records.clear();
        // The same download reads again what its data lines lack: the records before the
        // point are those its earlier read decoded.
        if (f[0] == "continue")
            for (auto& m : fEarlier)
                if (m.idx < index) fDownload.Records.push_back(std::move(m));
        fEarlier.clear();
        fDecoder.SkipBelow(static_cast<int32_t>(a), index);
        if (f.size() >= 4 && f[3] == "E") {
            fDecoder.SetExperimentSeen(true);
            fDownload.Experiment = true;
        }
        fNext = fPointer;
    } else if (f.size() == 3 && f[0] == "skip" && hex(f[1], a) && hex(f[2], b) && b > a) {
        // The erased cell read at `from` was not decoded; reading goes on at `to`.
        if (fContexts.contains(a)) ReadAgainFrom(a);
        fNext = b;
        fPointer = kNowhere;
        fBlockRead = false;
        fContexts.clear();
    }
}

} // namespace nuvar
