/*
 * Wraps a TRecordDecoder in the viewer's parser interface. The constructor fills the decoder
 * settings with placeholder values and routes decoded records to the OnMereni callback and status
 * bars to the bar queue. Texts arrive in one of two ways: a direct DPacket call, or the raw queue.
 * The raw queue's notify hook drains it into HandleRawMessage, which logs each text and decodes
 * only those that hold "@D".
 */
#include "parse/schrott.h"

#include "core/decode.h"

namespace nuvar {

TSchrott::TSchrott() {
    TDecoderSettings& s = fDecoder.Settings;
    s.DeviceType = dUnknown;
    s.Serial = "-1";
    s.ShowMicro = false;
    s.MicroSlope = 0;
    s.MicroInter = 0;
    s.TmpNan = -200;
    s.HumNan = 0;
    s.MvcNan = -200;
    // The lambdas capture this, so they are valid only while the parser lives; fDecoder is a
    // member and is destroyed with it.
    fDecoder.OnRecord = [this](TMereni m) {
        if (fOnMereni) fOnMereni(std::move(m));
    };
    fDecoder.OnBar = [this](TBar bar) { PostBar(std::move(bar)); };
}

TSchrott::~TSchrott() {
    // The queue may outlive us: it must not call into a parser that is gone.
    if (fRawQueue) fRawQueue->SetNotify({});
}

void TSchrott::SetSerial(const std::string& value) {
    fDecoder.Settings.Serial = value;
    fDecoder.Settings.DeviceType = KindFromSerial(value, fDecoder.Settings.ShowMicro);
}

void TSchrott::SetRawQueue(BoundedQueue<std::string>* value) {
    // Passing the queue already set does nothing, so its hook is neither cleared nor installed
    // twice.
    if (fRawQueue == value) return;
    // The old queue's hook is cleared first, so it stops calling DrainRaw on this parser.
    if (fRawQueue) fRawQueue->SetNotify({});
    fRawQueue = value;
    if (fRawQueue) fRawQueue->SetNotify([this] { DrainRaw(); });
}

void TSchrott::SetTrace(std::function<void(const std::string&, bool)> value) {
    fTrace = value;
    fDecoder.OnTrace = std::move(value);
}

std::string TSchrott::DPacket(std::string_view Reply, int32_t& Check, int32_t& Addr, int32_t& idx,
                              int32_t& iCount, int32_t& /*Res*/) {
    // A reply without "@D" leaves iCount, idx and Check untouched and is returned whole; only Addr
    // may change.
    const bool records = Reply.find("@D") != std::string_view::npos;
    if (records) iCount = 0;
    const TBlockSplit split = fDecoder.DecodeBlock(Reply, Addr);
    if (!records) {
        if (split.HasAddress) Addr = split.Address;
        return std::string(Reply);
    }
    iCount += split.Records;
    idx += split.Records;
    // The counters are already advanced here, so a caller catching the error still sees the
    // delivered records in idx and iCount.
    if (split.Malformed) throw EDecodeError("TSchrott.decodeE, incompatible Reply");
    if (fDecoder.DecodeTail(split.Rest)) fDecoder.EmitBlockEnd();
    // iCount was reset above, so Check grows only by this reply's records: 3 records add 24.
    Check += 8 * iCount;
    if (split.HasAddress) Addr = split.Address;
    return split.Rest;
}

void TSchrott::ReplayLog(const std::vector<std::string>& lines,
                         const std::function<void(TLogDownload&&)>& onDownload,
                         const std::function<void(const std::string&)>& onReply) const {
    TLogReplay replay(fDecoder.Settings);
    replay.OnDownload = onDownload;
    replay.OnReply = onReply;
    replay.Replay(lines);
}

void TSchrott::HandleRawMessage(const std::string& text) {
    if (fTrace) fTrace(text, false);
    if (text.find("@D") == std::string::npos) return;
    // Fresh locals on every message, so no count carries from one queued text to the next; the
    // results are discarded.
    int32_t check = 0, addr = 0, idx = 0, count = 0, res = 0;
    try {
        DPacket(text, check, addr, idx, count, res);
    } catch (const EDecodeError& e) {
        // The queue's putter cannot handle it; the log keeps it.
        if (fTrace) fTrace(e.what(), true);
    }
}

void TSchrott::PostBar(TBar bar) {
    ++fCount;
    if (fBarQueue) fBarQueue->TryPut(std::move(bar));
}

void TSchrott::DrainRaw() {
    // fRawQueue is checked on each pass, so the drain stops if the queue is detached while a
    // message is being handled.
    while (fRawQueue) {
        auto text = fRawQueue->TryGet();
        if (!text) break;
        HandleRawMessage(*text);
    }
}

} // namespace nuvar
