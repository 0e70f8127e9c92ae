// TSchrott, the reply parser the viewer uses to decode the data replies of a saved command log.
// Decoding runs on the caller's thread; records go to OnMereni, status lines to BarQueue.
#pragma once

#include "core/bounded_queue.h"
#include "core/types.h"
#include "parse/log_replay.h"
#include "parse/record_decoder.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

class TSchrott {
public:
    TSchrott();
    ~TSchrott();
    TSchrott(const TSchrott&) = delete;
    TSchrott& operator=(const TSchrott&) = delete;

    // Setting the serial also sets the logger kind it implies.
    void SetSerial(const std::string& value);
    const std::string& Serial() const { return fDecoder.Settings.Serial; }
    void SetDeviceType(TDeviceType value) { fDecoder.Settings.DeviceType = value; }
    TDeviceType DeviceType() const { return fDecoder.Settings.DeviceType; }
    void SetShowMicro(bool value) { fDecoder.Settings.ShowMicro = value; }
    bool ShowMicro() const { return fDecoder.Settings.ShowMicro; }
    void SetMicroSlope(double value) { fDecoder.Settings.MicroSlope = value; }
    double MicroSlope() const { return fDecoder.Settings.MicroSlope; }
    void SetMicroInter(double value) { fDecoder.Settings.MicroInter = value; }
    double MicroInter() const { return fDecoder.Settings.MicroInter; }
    void SetTmpNan(int32_t value) { fDecoder.Settings.TmpNan = value; }
    int32_t TmpNan() const { return fDecoder.Settings.TmpNan; }
    void SetHumNan(int32_t value) { fDecoder.Settings.HumNan = value; }
    int32_t HumNan() const { return fDecoder.Settings.HumNan; }
    void SetMvcNan(int32_t value) { fDecoder.Settings.MvcNan = value; }
    int32_t MvcNan() const { return fDecoder.Settings.MvcNan; }

    // Receives every decoded record; the end of each block comes as a record with BlockOper 1.
    void SetOnMereni(std::function<void(TMereni)> value) { fOnMereni = std::move(value); }
    void SetBarQueue(BoundedQueue<TBar>* value) { fBarQueue = value; }
    BoundedQueue<TBar>* BarQueue() const { return fBarQueue; }
    void SetMainQueue(BoundedQueue<TMereni>* value) { fMainQueue = value; }
    BoundedQueue<TMereni>* MainQueue() const { return fMainQueue; }
    // Texts put into the raw queue are decoded on the putting thread, which must then be the
    // only one using the parser.
    void SetRawQueue(BoundedQueue<std::string>* value);
    BoundedQueue<std::string>* RawQueue() const { return fRawQueue; }

    // Diagnostic log lines; `error` marks the ones written as errors.
    void SetTrace(std::function<void(const std::string& text, bool error)> value);
    // "Now" for the days left in the status lines.
    void SetNow(std::function<TDateTime()> value) { fDecoder.Now = std::move(value); }

    // Decodes one data reply and returns the text after its records. Check grows by 8 per
    // record, Addr is the first record's address on entry and the closing cell's on return,
    // idx and iCount count records; Res is not used. Throws EDecodeError
    // "TSchrott.decodeE, incompatible Reply" when the reply ends without a usable closing cell
    // (records before it have been delivered).
    std::string DPacket(std::string_view Reply, int32_t& Check, int32_t& Addr, int32_t& idx,
                        int32_t& iCount, int32_t& Res);

    // Rebuilds the downloads of a saved command log as the engine decoded them, with this
    // parser's placeholders and micrometre conversion; serial and kind come from the log.
    void ReplayLog(const std::vector<std::string>& lines,
                   const std::function<void(TLogDownload&&)>& onDownload,
                   const std::function<void(const std::string&)>& onReply = {}) const;

    // The current record once more with BlockOper 1, as an end-of-data marker.
    void GenerujKonec() { fDecoder.EmitEndOfData(); }
    void ResetCounter() { fDecoder.ResetBlockCounter(); }

    // One message of the raw queue: logged, and decoded when it holds records.
    void HandleRawMessage(const std::string& text);

    const std::string& Separator() const { return fSep; }
    // Number of bar messages posted.
    int32_t Count() const { return fCount; }
    const TMereni& Current() const { return fDecoder.Current(); }
    const TRecordDecoder& Decoder() const { return fDecoder; }

private:
    void PostBar(TBar bar);
    void DrainRaw();

    TRecordDecoder fDecoder{dmParser};
    std::function<void(TMereni)> fOnMereni;
    std::function<void(const std::string&, bool)> fTrace;
    std::string fSep = ";";
    int32_t fCount = 0;
    BoundedQueue<TBar>* fBarQueue = nullptr;
    BoundedQueue<TMereni>* fMainQueue = nullptr;
    BoundedQueue<std::string>* fRawQueue = nullptr;
};

} // namespace nuvar
