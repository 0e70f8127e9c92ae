// The adapter's framing over the port primitives: command strings to frames, fixed-length
// adapter commands, the text-reply reader, the logger text transaction and the line transfer.
#include "link/virt.h"

#include "core/paths.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "link/link_format.h"

#include <algorithm>
#include <fstream>

namespace nuvar {

namespace {

// Both ParseCommandString and the line transfer refuse a command string of more than this many
// ';'-separated items.
constexpr size_t kMaxItems = 100;
constexpr uint64_t kReplyLimitMs = 1000;   // a text reply, from its first byte state
constexpr uint64_t kTransactionMs = 1200;  // a whole logger text transaction
constexpr uint64_t kMoreTouchBytesMs = 50; // the bytes that may follow a contact status of 0
// A peer that keeps sending bytes the reader drops (each one starts the reply over) must not
// hold the reader for ever.
constexpr uint64_t kReplyHardLimitMs = 5000;
// A text line may fill the buffer up to the byte before the last: the last takes the 127 of a
// continuation trailer.
constexpr size_t kLineEnd = kBufSize - 1;
// Passes of the line transfer that only wait for the owner to stop it.
constexpr uint32_t kIdlePassMs = 10;

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only called on a character IsHexDigit accepted; anything that is not a digit or lower-case
// letter is taken as an upper-case letter.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// An integer literal as the command strings write them: decimal, or "$" (or "0x") and hex
// digits, with an optional sign; 32-bit range.
bool ParseItem(std::string_view item, int64_t& value) {
    // The sign is taken before the base prefix, so "-0x1F" gives -31 and "-$10" gives -16; a
    // prefix with no digits after it, such as "$" or "0x", is refused.
    std::string t = Trim(item);
    std::string_view s = t;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int64_t v = 0;
    if (!s.empty() && s[0] == '$') {
        s.remove_prefix(1);
    } else if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
    } else {
        if (s.empty()) return false;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
            // Stopping just past 2^31 keeps v from overflowing on a long digit string, and it
            // still lets "-2147483648" through.
            if (v > 0x80000000LL) return false;
        }
        if (!negative && v > 0x7FFFFFFFLL) return false;
        value = negative ? -v : v;
        return true;
    }
    // Hex is limited by digit count alone: up to eight digits, so "$FFFFFFFF" is accepted as
    // 4294967295.
    if (s.empty() || s.size() > 8) return false;
    for (char c : s) {
        if (!IsHexDigit(c)) return false;
        v = v * 16 + HexValue(c);
    }
    value = negative ? -v : v;
    return true;
}

// ok is false only when the file cannot be opened; a trailing CR is dropped so CRLF files give the
// same lines.
std::vector<std::string> LoadLines(const std::string& fileName, bool& ok) {
    std::vector<std::string> lines;
    std::ifstream in(fileName, std::ios::binary);
    ok = static_cast<bool>(in);
    std::string line;
    while (ok && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

} // namespace

// The leading count is n + 3: the n text items plus the $55, $40 and closing $0D items that this
// function adds.
std::string LoggerFrame(std::string_view text) {
    const std::string items = TextToHexItems(text);
    const size_t n = CountChar(items, '$');
    return std::to_string(n + 3) + ";$55;$40;" + items + "$0D";
}

// A failure to write is only traced, so refusing a command string never turns into an exception.
void TVirt::WriteErrFile(const std::vector<std::string>& items) {
    try {
        std::string text;
        for (const auto& item : items)
            text += item + "\r\n";
        WriteWholeFile(Paths::AppDataFile("err.txt"), text);
    } catch (const std::exception& e) {
        Trace(std::string("cannot write err.txt: ") + e.what());
    }
}

// Each item becomes one byte from its low 8 bits, so "-1" and "$1FF" both give 255. The result is
// the index of the last byte, e.g. "1;$C0" fills fBuf with 1 and 0xC0 and returns 1; -1 means
// refused, and fBuf is then left untouched.
int TVirt::ParseCommandString(std::string_view cmd) {
    std::vector<std::string> items;
    SplitText(cmd, ';', items, false);
    if (items.empty()) return -1;
    // With too many items the loop never runs, so nothing is parsed and the items go straight to
    // err.txt.
    bool ok = items.size() <= kMaxItems;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; ok && i < items.size(); ++i) {
        int64_t v = 0;
        ok = ParseItem(items[i], v);
        bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    if (!ok) {
        Trace("refused command string: " + std::string(cmd));
        WriteErrFile(items);
        return -1;
    }
    std::copy(bytes.begin(), bytes.end(), fBuf.begin());
    return static_cast<int>(bytes.size()) - 1;
}

// Returns 1 once at least one reply byte has arrived, leaving it unread for the caller; kRefused
// for a bad command string; kNoReply when PurgeCheck fails or nothing came within fRst_TimeOut.
int TVirt::SendFrameCode(std::string_view cmd) {
    if (!PurgeCheck()) return kNoReply;
    fBuf.fill(0);
    const int last = ParseCommandString(cmd);
    if (last < 0) return kRefused;
    // last is an index, so last + 1 bytes go out: two for "1;$C0".
    WriteBuf(static_cast<uint8_t>(last + 1));
    return WaitForCount(1, TickMs() + fRst_TimeOut) ? 1 : kNoReply;
}

bool TVirt::SendFrame(std::string_view cmd) {
    return SendFrameCode(cmd) == 1;
}

// On every failure fBuf[0] is left as a status byte the caller can test: 255 when nothing was
// read, 60 when the status came but the rest did not.
bool TVirt::AdapterTransact(std::string_view cmd, uint32_t replyLength) {
    if (!PurgeCheck()) {
        fBuf[0] = 255;
        return false;
    }
    fBuf.fill(0);
    const int last = ParseCommandString(cmd);
    if (last < 0) {
        fBuf[0] = 255;
        return false;
    }
    WriteBuf(static_cast<uint8_t>(last + 1));
    if (!WaitForCount(1, TickMs() + fRst_TimeOut)) {
        fBuf[0] = 255;
        Trace("< no reply");
        return false;
    }
    fBuf[0] = static_cast<uint8_t>(ReadChar());
    bool result = fBuf[0] != 255;
    // A reply length of 0 or 1 waits for no more bytes; the cap keeps the status byte plus the
    // rest inside the buffer.
    const uint32_t more = std::min<uint32_t>(replyLength > 1 ? replyLength - 1 : 0, kBufSize - 2);
    // The status byte alone is a complete reply of length 1; a status of 255 followed by the
    // whole reply counts as read, the caller judges the status byte.
    if (WaitForCount(more, TickMs() + fRst_TimeOut)) {
        result = ReadData(more);
    } else {
        fBuf[0] = 60;
        result = false;
    }
    TraceBytes("<", fBuf.data(), more + 1);
    return result;
}

// Plat is the status byte of the "1;$C0" exchange. A status of 0 means more follows: within
// kMoreTouchBytesMs its first byte must appear, then eight bytes are read, otherwise false is
// returned with Plat still 0.
bool TVirt::PlatformTouch(uint8_t& Plat) {
    const bool result = AdapterTransact("1;$C0", 1);
    Plat = fBuf[0];
    if (Plat != 0) return result;
    if (!WaitForCount(1, TickMs() + kMoreTouchBytesMs)) return false;
    if (!WaitForCount(8, TickMs() + fRst_TimeOut)) return false;
    return ReadData(8);
}

// Returns the byte that ended the reply (0, '.', 27, 127 or 126), 254 for a time-out or a
// discarded block, or 255 on failure. outBuf[0] holds the first byte and the line starts at index
// 1; in line mode ACount equals the store position, e.g. "@AB\r" gives ACount 4.
uint8_t TVirt::ReadTextData(TBuf& outBuf, int& ACount) {
    enum class TState { First, Line, Binary, Discard, Trailer };
    const uint64_t callStart = TickMs();
    uint64_t t0 = 0;
    size_t pos = 1; // next store position
    bool firstWas127 = false;
    TState state = TState::First;

    auto beginFirst = [&] {
        outBuf.fill(0);
        ACount = 1;
        pos = 1;
        firstWas127 = false;
        t0 = TickMs();
        state = TState::First;
    };
    auto deadline = [&] { return t0 + kReplyLimitMs; };
    auto finish = [&](uint8_t r) -> uint8_t {
        TraceBytes("< text", outBuf.data(), std::min<size_t>(pos, kBufSize));
        if (OnEndByte) OnEndByte(1);
        return r;
    };
    auto fail = [&](const char* why) -> uint8_t {
        Trace(std::string("< text reply failed: ") + why);
        if (TraceOn()) TraceBytes("< partial", outBuf.data(), std::min<size_t>(pos, kBufSize));
        return 255;
    };

    beginFirst();
    for (;;) {
        if (Terminated()) return fail("terminated");
        if (TickMs() - callStart > kReplyHardLimitMs) return fail("no end in sight");
        switch (state) {
        case TState::First: {
            if (!WaitForCount(1, deadline())) return fail("no reply");
            const auto b = static_cast<uint8_t>(ReadChar());
            outBuf[0] = b;
            if (b == 254) return finish(254);
            // A first byte of 127 is itself the trailer's 127, so the trailer step does not store
            // another one.
            if (b == 127) {
                firstWas127 = true;
                state = TState::Trailer;
            } else if (b == '@') {
                state = TState::Line;
            } else if (b == '~') {
                state = TState::Binary;
            } else if (b == '0') {
                state = TState::Discard;
            } else {
                // An unknown first byte is dropped and the one-second window starts again; only
                // kReplyHardLimitMs, counted from the call's start, bounds a stream of such bytes.
                beginFirst();
            }
            break;
        }
        case TState::Line:
            // Up to CR or 127, or until the time is up; the trailer then decides.
            while (WaitForCount(1, deadline())) {
                const auto b = static_cast<uint8_t>(ReadChar());
                // Stopping one byte short of the buffer keeps room for the 127 the trailer step
                // may append.
                if (pos >= kLineEnd) return fail("line longer than the reply buffer");
                outBuf[pos++] = b;
                ++ACount;
                if (OnByte) OnByte(b);
                if (b == 13 || b == 127) break;
            }
            state = TState::Trailer;
            break;
        case TState::Binary: {
            static constexpr char kHex[] = "0123456789ABCDEF";
            // Up to seven bytes, each stored as two upper-case hex digits: 0x3A becomes '3','A',
            // so pos reaches at most 15.
            for (int i = 0; i < 7 && WaitForCount(1, deadline()); ++i) {
                const auto b = static_cast<uint8_t>(ReadChar());
                outBuf[pos++] = static_cast<uint8_t>(kHex[b >> 4]);
                outBuf[pos++] = static_cast<uint8_t>(kHex[b & 15]);
            }
            state = TState::Trailer;
            break;
        }
        case TState::Discard:
            // A block we do not take in: let it pass, then report no answer.
            while (TickMs() < deadline() && !Terminated())
                SleepMs(static_cast<uint32_t>(std::min<uint64_t>(deadline() - TickMs(), 50)));
            // 254 makes JudgeReply answer xTimeOut, the same as an empty reply.
            return finish(254);
        case TState::Trailer:
            for (;;) {
                if (!WaitForCount(1, deadline())) return fail("no trailer");
                const auto b = static_cast<uint8_t>(ReadChar());
                // Any trailer byte not handled here is skipped until the deadline.
                if (b == 0 || b == '.' || b == 27) return finish(b);
                if (b == 1 || b == '!') {
                    beginFirst(); // the logger asks again: the line so far is void
                    break;
                }
                if (b == 127 || b == 126) {
                    if (!firstWas127) outBuf[pos++] = 127;
                    if (OnByte) OnByte(127);
                    ++ACount;
                    return finish(b);
                }
            }
            break;
        }
    }
}

// ACount stays 0 when the frame fails, and SendFrameCode's kRefused or kNoReply is passed on
// unchanged for JudgeReply.
int TVirt::tuxCommand(std::string_view cmd, TBuf& outBuf, int& ACount) {
    ACount = 0;
    const int sent = SendFrameCode(cmd);
    if (sent != 1) return sent;
    return ReadTextData(outBuf, ACount);
}

// Maps a ReadTextData or tuxCommand result to the next transaction state, appending the text
// received so far to Reply. fTuxCount matches the store position, so fOutBuf[n - 1] is the last
// stored byte.
rTux TVirt::JudgeReply(int r, std::string& Reply) {
    const int n = fTuxCount;
    switch (r) {
    case kRefused:
        return xErrorRespond;
    case kNoReply:
        // Nothing came back to the frame: check the contact again while there is time.
        return xPesCip;
    case 254:
        return xTimeOut;
    case 127:
    case 126:
        Reply += ReplyText(fOutBuf);
        // A line that itself ended on 127 and then got a 127 or 126 trailer leaves two 127s at its
        // end, e.g. n = 6 with fOutBuf[4] and fOutBuf[5] both 127.
        return n >= 2 && fOutBuf[n - 2] == 127 && fOutBuf[n - 1] == 127 ? xQDXBug : xRepeat;
    case 0:
    case '.':
    case 27: // ESC ends a complete reply like "." does
        // A count that filled the buffer is not taken as a complete reply.
        if (n >= static_cast<int>(kBufSize)) return xTimeOut;
        Reply += ReplyText(fOutBuf);
        Trace("Reply: " + Reply);
        return n >= 1 && fOutBuf[n - 1] == 127 ? xQDXBug : xFinal;
    default:
        return xErrorRespond;
    }
}

// Runs one logger command as a state machine under a 1200 ms limit: contact check (xPesCip), send
// and read (xUx), further parts (xRepeat) or adapter restart (xStart). Reply collects every part,
// while fOutBuf and fTuxCount hold only the latest part because ReadTextData clears them on each
// call.
rTux TVirt::pigCommand(std::string_view AOrder, std::string& Reply) {
    fTuxState = xPesCip;
    Reply.clear();
    fTuxCount = 0;
    const uint64_t start = TickMs();
    fBuf.fill(0);
    fOutBuf.fill(0);
    auto ended = [](rTux s) {
        return s == xFinal || s == xTerminated || s == xTimeOut || s == xQDXBug ||
               s == xNoAdapter || s == xErrorRespond;
    };
    try {
        for (bool done = false; !done;) {
            switch (fTuxState) {
            case xPesCip: {
                if (!AdapterPresent()) {
                    fTuxState = xNoAdapter;
                    break;
                }
                uint8_t plat = 0;
                // A failed touch or an unlisted status leaves xPesCip, so the contact is checked
                // again on the next pass until time runs out.
                if (PlatformTouch(plat)) {
                    Reply.clear();
                    if (plat == 0x55)
                        fTuxState = xUx;
                    else if (plat == 0xFF)
                        fTuxState = xStart;
                    else if (plat == 0xFE)
                        fTuxState = xTimeOut;
                }
                break;
            }
            case xUx: {
                // The reply is judged in the same step: a reply that is in must not be lost to
                // the transaction's time limit.
                const int r = tuxCommand(AOrder, fOutBuf, fTuxCount);
                if (fTuxCount > static_cast<int>(kBufSize)) {
                    Trace(LinkFormat("txUx.tuxCommand xUx suspect size: %d", fTuxCount));
                    fTuxState = xPesCip;
                } else {
                    fTuxState = JudgeReply(r, Reply);
                }
                break;
            }
            // Reads the next part of a continued reply without sending anything.
            case xRepeat:
                fTuxState = JudgeReply(ReadTextData(fOutBuf, fTuxCount), Reply);
                break;
            case xStart:
                // On success this returns xUx with an empty Reply; the command itself has not been
                // sent.
                if (RestartAdapteru()) {
                    // The adapter is back; the caller sends the command again.
                    fTuxState = xUx;
                    Reply.clear();
                    done = true;
                } else if (!AdapterPresent()) {
                    fTuxState = xNoAdapter;
                }
                break;
            default:
                break;
            }
            // When the time limit or Terminated stops the loop, the state it stopped in is
            // returned as it is, e.g. xPesCip or xRepeat.
            if (ended(fTuxState) || Terminated() || TickMs() - start > kTransactionMs) done = true;
        }
    } catch (const std::exception& e) {
        // The state is set back to xPesCip so that a later call starts with the contact check.
        std::string dump;
        for (size_t i = 0; i < 2048; ++i) {
            if (i) dump += ',';
            dump += ByteToHex(fOutBuf[i]);
        }
        Trace(std::string("error: pigCommand: ") + e.what() + ": " + dump);
        fTuxState = xPesCip;
        return xPesCip;
    }
    // A time-out is reported to OnByte as a single 0xFE byte, whatever was received before.
    if (fTuxState == xTimeOut) {
        fTuxCount = 1;
        fOutBuf[0] = 0xFE;
    }
    // Listeners get the stored bytes of the last part followed by a 0 end marker.
    if (OnByte) {
        const int n = std::clamp(fTuxCount, 0, static_cast<int>(kBufSize));
        for (int i = 0; i < n; ++i)
            OnByte(fOutBuf[i]);
        OnByte(0);
    }
    return fTuxState;
}

// Only bytes already queued are read: the first gap ends the reply, with no waiting. The first
// size + 1 bytes are kept, at most kBufSize, while the count goes on up to kBufSize; 0 means the
// frame got no answer or the owner stopped it.
int32_t TVirt::StreamData(std::string_view cmd, TBuf& outBuf, size_t size) {
    fBuf.fill(0);
    if (!SendFrame(cmd)) return 0;
    const size_t keep = std::min(size + 1, kBufSize);
    std::fill(outBuf.begin(), outBuf.begin() + static_cast<std::ptrdiff_t>(keep), 0);
    int32_t n = 0;
    // Bytes that arrive without pause; a peer that never stops is cut off after a buffer.
    while (n < static_cast<int32_t>(kBufSize) && GetInCount() > 0) {
        const auto b = static_cast<uint8_t>(ReadChar());
        if (static_cast<size_t>(n) < keep) outBuf[static_cast<size_t>(n)] = b;
        ++n;
        if (OnByte) OnByte(b);
        if (Terminated()) return 0;
    }
    TraceBytes("< stream", outBuf.data(), std::min(static_cast<size_t>(n), keep));
    if (OnEndByte) OnEndByte(1);
    return n;
}

// Clearing the stop flag first keeps a stop meant for an earlier operation from cutting this one
// short.
int32_t TVirt::WWData(std::string_view cmd, TBuf& outBuf, size_t size) {
    SetTerminated(false);
    return StreamData(cmd, outBuf, size);
}

bool TVirt::FlashTux(const std::string& AFileName) {
    return FlashTux(AFileName, fTuxState, false);
}

// Sends the file line by line as logger frames: restart the adapter, wait for a platform status of
// 0x55, then send each line until its reply starts with 127. A reply starting with 0xFE or 1 goes
// back to the contact check, and any other reply sends the same line again. ALastLineTux sends
// only the last line.
bool TVirt::FlashTux(const std::string& AFileName, rTux& ATuxState, bool ALastLineTux) {
    SetTerminated(false);
    ATuxState = xStart;
    bool readable = false;
    const std::vector<std::string> lines = LoadLines(AFileName, readable);
    if (!readable) {
        Loguj("Cannot read file " + AFileName);
        ATuxState = xErrorRespond;
        return false;
    }
    const auto count = static_cast<int32_t>(lines.size());
    // A negative value announces the total number of lines before line numbers are reported; 0 is
    // reported at the end.
    if (!ALastLineTux && OnBar) OnBar(*this, -count);
    // An empty file with ALastLineTux starts at 0 and so finishes at once in xPutText.
    int32_t line = ALastLineTux && count > 0 ? count - 1 : 0;
    rTux state = xStart;
    for (;;) {
        bool skipped = false;
        switch (state) {
        case xStart:
            if (RestartAdapteru())
                state = xPesCip;
            else if (!AdapterPresent())
                state = xNoAdapter;
            break;
        case xPesCip: {
            uint8_t plat = 0;
            if (PlatformTouch(plat) && plat == 0x55)
                state = xPutText;
            else
                SleepMs(kIdlePassMs); // no logger yet: ask again shortly, not in a tight loop
            break;
        }
        case xNoAdapter:
            // Nothing to do until the owner stops the transfer.
            SleepMs(kIdlePassMs);
            break;
        case xPutText: {
            if (line >= count) {
                state = xFinal;
                break;
            }
            const std::string text = Trim(lines[static_cast<size_t>(line)]);
            // Blank lines are skipped without a heartbeat, so a file of blank lines gives no
            // OnHeart calls.
            if (text.empty()) {
                ++line;
                skipped = true;
                if (line >= count) state = xFinal;
                break;
            }
            const std::string frame = LoggerFrame(text);
            if (CountChar(frame, ';') + 1 > kMaxItems) {
                // It could never be sent: resending it would hold the transfer for ever.
                Loguj(LinkFormat("Line %d is too long to send", line + 1));
                state = xErrorRespond;
                break;
            }
            // kBufSize - 1 makes StreamData keep a whole buffer of the reply.
            if (StreamData(frame, fOutBuf, kBufSize - 1) > 0) {
                const uint8_t first = fOutBuf[0];
                if (first == 0xFE || first == 1) {
                    state = xPesCip;
                } else if (first == 127) {
                    ++line;
                    if (OnBar) OnBar(*this, line);
                    if (line >= count) state = xFinal;
                }
            }
            break;
        }
        default:
            break;
        }
        if (state == xFinal || state == xErrorRespond) break;
        if (!skipped && OnHeart) OnHeart(*this);
        // xNoAdapter and a missing logger are only left through Terminated; line > count is a
        // guard that the steps above never reach.
        if (Terminated() || line > count) break;
    }
    ATuxState = state;
    if (state == xFinal && OnBar) OnBar(*this, 0);
    return state == xFinal;
}

} // namespace nuvar
