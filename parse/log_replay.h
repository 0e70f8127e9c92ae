// TLogReplay: reads a saved command log again and gives, for every download in it, the records
// that the download committed, decoded by the engine's own decoder with the engine's settings.
//
// A download opens with a serial marker (">> #@#=" + serial). Within it the replay follows the
// logger's read pointer as the engine did: replies read where the download stood are decoded, a
// pointer set back to where a read began ("S=$...") drops what was decoded from there on and
// takes the decoder back to the context it had there, so a block read again replaces its earlier
// decode. Replies read elsewhere (probes of the adapter or of an erased stretch) are not decoded.
// The serial also comes from headers and "#" replies; a log without markers gives nothing.
// The engine's notes ("## ") tell where a resumed download's records begin and where it
// jumped over an erased stretch.
//
// Not thread-safe; the callbacks run on the caller's thread.
#pragma once

#include "core/types.h"
#include "parse/record_decoder.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

// One download found in the log.
struct TLogDownload {
    std::string Serial;
    TDeviceType DeviceType = dUnknown;
    std::vector<TMereni> Records;
    bool Experiment = false; // it held experiment records (the data file's Kelmor format)
};

class TLogReplay {
public:
    // `settings`: placeholders and micrometre conversion as the download had them; the serial
    // and the logger kind come from the log.
    explicit TLogReplay(const TDecoderSettings& settings);

    // Each download, when the log has moved on to another one or has ended.
    std::function<void(TLogDownload&&)> OnDownload;
    // Each reply decoded, as it stands in the log.
    std::function<void(const std::string&)> OnReply;

    // The lines of a log, in order.
    void Replay(const std::vector<std::string>& lines);

private:
    static bool IsMarker(std::string_view line);
    // The command of the next line that is not blank; empty when that is no command.
    static std::string NextCommand(const std::vector<std::string>& lines, size_t i);
    void Command(std::string_view cmd);
    void Reply(std::string_view reply);
    // A serial named by a marker or a "#" reply; `opens`: a download begins.
    void SerialSeen(const std::string& serial, bool opens);
    void HeaderReply(std::string_view reply);
    // A read of the memory begins: nothing decoded so far belongs to it.
    void StartSession();
    // The decoder as a download's read begins, nothing read yet.
    void ResetDecoder();
    void Flush();
    void SetPointer(uint32_t address);
    // A block read again from `address`: false when that is no start of a recent read.
    bool ReadAgainFrom(uint32_t address);
    void ReadReply(std::string_view reply);
    void Note(std::string_view note);

    TDecoderSettings fSettings;
    TRecordDecoder fDecoder{dmEngine};

    std::string fSerial;       // the logger the lines are about
    std::string fHeaderSerial; // the serial and kind of the last header read
    TDeviceType fHeaderKind = dUnknown;
    bool fMarked = false;     // the log marks its downloads
    bool fInDownload = false; // the lines belong to a download
    bool fSession = false;    // the download's read has set its start
    TLogDownload fDownload;
    std::vector<TMereni> fEarlier; // what the download's read before this one decoded

    std::string fCommand; // the command whose reply comes next
    static constexpr int64_t kNowhere = -1;
    int64_t fPointer = kNowhere; // the logger's read pointer
    int64_t fNext = kNowhere;    // where the download reads next
    bool fBlockRead = false;     // the next read is the block form of an experiment cell
    bool fZeroSet = false;       // the pointer was just set to 0 within a download
    bool fProbe = false;         // reads probe the adapter until the pointer is set again
    // The last pointer set went unanswered: the same set next is its resend, not a new set.
    std::optional<uint32_t> fUnansweredSet;
    // The decoder's context where each recent read began, for a block read again.
    std::map<uint32_t, TDecoderContext> fContexts;
};

// The engine's notes in a command log ("## " lines) that its import needs and no exchange shows:
// a resumed download decodes from `address` on and numbers from `index` (the cells before it
// are read only for their date); a download jumps over an erased stretch from the read at
// `from` to `to`.
// `continuing`: the same download reads again the records its data lines lack.
std::string ResumeNote(uint32_t address, int32_t index, bool experiment, bool continuing);
std::string SkipNote(uint32_t from, uint32_t to);

// A serial in a "#" reply or marker: the text after the last "@#=" of the line (a line of
// repeated polls holds several); empty when it is no serial number.
std::string SerialInLine(std::string_view line);

} // namespace nuvar
