// Shared records and enumerations: what every layer says about loggers, their firmware and
// their measurements. Plain value types, copied whole into queue messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nuvar {

// Days since 1899-12-30 00:00; the fraction is the time of day; 0 means "no date".
using TDateTime = double;

// One byte each. EnumName names each value by its position in a table in types.cpp, so a new value
// needs its name added at the same position there.
enum class TDeviceType : uint8_t {
    dUnknown,
    dNuvar3,
    dNuvar4,
    dKelmor,
    dTermoChron,
    dAD,
    dAdMicro,
    d97
};
using enum TDeviceType;

// The first value, dOK, is what TMereni starts with in DevError.
enum class TDeviceError : uint8_t { dOK, dError, dAdError, dTermoError, dHumError };
using enum TDeviceError;

// pError is value 0 and is the starting St97 of every TMereni.
enum class TStatus97 : uint8_t { pError, p00, p01, p02 };
using enum TStatus97;

enum class TBarType : uint8_t { tProBar, tStatBar, tBeat, tLog };
using enum TBarType;

enum class TCountry : uint8_t { tUnknown, tChina, tEurope };
using enum TCountry;

// Nine values, matched one to one by the nine names EnumName returns; keep both in the same order.
enum class TFirmwareState : uint8_t {
    fwNone,
    fwFileNotExists,
    fwActual,
    fwFlashedOK,
    fwFlashError,
    fwQdxBug,
    fw9Type,
    fwLastLine,
    fwReflashed
};
using enum TFirmwareState;

// Travels as one byte between threads: the declaration order is the wire value.
// clang-format off
#define NUVAR_DEV_STATES(X) \
    X(tHeartBeat) X(tSSTError) X(tSStFastError) X(tWrongDate) X(tDeviceTimeOut) X(tInit) \
    X(tInitmTest) X(tInitmSonda) X(tProductionButton) X(tWaitForChangeSerial) X(tStart) \
    X(tAdapterOK) X(tAdapterError) X(tWaitforAdapter) X(tCheckQdxFirmware) X(tFirmwareQdxOK) \
    X(tFirmwareQdxError) X(tFirmwareQDXDoesntExists) X(tHead) X(tHead3x) X(tCopS) X(tCopsAgain) \
    X(tCopsError) X(tCopsOK) X(t97Status) X(t97StatusERROR) X(t97StatusOK) X(tSerial) \
    X(tSetSerial) X(tSetSerialOk) X(tSetSerialError) X(tSetTime) X(tSetTimeOK) X(tSetTimeError) \
    X(tGetTime) X(tGetTimeOK) X(tGetTimeError) X(tTestTime) X(tTestTimeOK) X(tTestTimeError) \
    X(tQdx24Error) X(tQLR96Error) X(tBigMessage) X(tFlashQDXOK) X(tQdxNoHwFwError) X(tQLR9Type) \
    X(tCheckSensors) X(tAdapterHwFw) X(tCheckQLRWeb) X(tCheckQLRWebNF) X(TCheckQLRWebReplaced) \
    X(tCheckQLRWebInterval) X(tCheckQLRFirmware) X(tActualQLRExists) X(tTupoFirmware) \
    X(tSkipQLRFirmware) X(tFlashQlrOK) X(tQLRTooYoung) X(tReadSIM) X(tReadEEP1) X(tTestNetwork) \
    X(tReadEepromFull) X(tMeteo) X(tSetMeteo) X(tSetMeteoOK) X(tSetMeteoError) \
    X(tSetMeteoAlreadySet) X(tLedOn) X(tLedOff) X(tSetLed) X(tSetLedOK) X(tSetLedError) \
    X(tSetBookmarkOK) X(tSetBookmarkError) X(tSetWorkingZero) X(tSet97StartStop) \
    X(tSet97StartStopOK) X(tSet97StartStopError) X(tIntroToLO) X(tIntroToLoOK) X(tIntroToLoErr) \
    X(tAllSet) X(tCycle) X(tNBCommand) X(tDiagnosticLO) X(tConnectLO) X(tOverFlow) \
    X(tOverFlowError) X(tFlashZeroError) X(tSuperBlockError) X(tKelmorError) X(t1Err) X(t2Err) \
    X(t3Err) X(tInfo) X(tQE) X(tQMem) X(tShamraStart) X(tShamra) X(tSorvelStart) X(tSorvel) \
    X(tInfoAD) X(tAdPrejezd) X(tADLow) X(tADHigh) X(tAD255) X(tADOK) X(tSuspectHum) \
    X(TCompareTime) X(tStartReadData) X(tEndReadData) X(tDeleteData) X(tDeleteOk) \
    X(tDeleteError) X(tFindLastEvent) X(tReadSameDevice) X(tReadData) X(tSeekToDate) \
    X(tTestAfterDelete) X(tTestAfterDeleteError) X(tTestAfterDeleteOk) X(tReflash) X(tReadOK) \
    X(tConfirmLastBlock) X(tLastBlockConfirmed) X(tLastBlockError) X(tFinal) X(tBuildStatus) \
    X(tQLR3Firmware) X(tEndThread) X(tTerminated) X(tError) X(tNoBelgium) X(tTimeError)
// clang-format on

#define NUVAR_ENUM_ITEM(name) name,
// Expanded from the list above, so each value is its position in that list: tHeartBeat 0,
// tSSTError 1, and so on. The uint8_t base allows at most 256 states.
enum class TDevState : uint8_t { NUVAR_DEV_STATES(NUVAR_ENUM_ITEM) };
#undef NUVAR_ENUM_ITEM
using enum TDevState;

// Enumeration values by their declared names ("dNuvar4", "tReadOK", ...).
std::string_view EnumName(TDeviceType v);
std::string_view EnumName(TDeviceError v);
std::string_view EnumName(TStatus97 v);
std::string_view EnumName(TBarType v);
std::string_view EnumName(TCountry v);
std::string_view EnumName(TFirmwareState v);
std::string_view EnumName(TDevState v);

// The defaulted == compares every member, strings included, so a member added here joins the
// comparison.
struct RFirmware {
    uint8_t Fw = 0;
    uint8_t Sub = 0;
    uint8_t Hw = 0;
    std::string Hws;
    std::string Serial;
    bool Blocked = false;
    uint8_t qdxHw = 0;
    uint8_t qdxFw = 0;
    std::string DeviceName;
    TDeviceType DeviceType = dUnknown;
    std::string Striska;
    uint8_t MemSize = 0;
    std::string FirmwareFile;
    std::string Poznamka;
    bool Result = false;

    bool operator==(const RFirmware&) const = default;
};

struct rEEPROM {
    std::string qlr_status, qlr_bookm, qlr_ID, qlr_days, qlr_led, qlr_bat, qlr_days_ok;
    std::string nb_slot, nb_attempt, nb_reason, nb_bookm, nb_closem, nb_emergay, nb_finalday;
    std::string nb_qccid, nb_sign, nb_battery, nb_packet, nb_operator, nb_startups;
    std::string nb_broadcastw, nb_broadcast, nb_tracking, nb_eutran, nb_qcsq, nb_rsrq;
    std::string nb_broadcastw_ok, nb_broadcast_ok, nb_eu_rsrp, nb_eu_sinr, nb_eu_rsrq;

    bool operator==(const rEEPROM&) const = default;
};

// One measurement, or the status snapshot of the attached logger.
struct TMereni {
    int32_t idx = 0;
    std::string serial;
    uint8_t DiodeSet = 0;
    uint8_t hh = 0, mm = 0, ss = 0;
    uint16_t year = 0;
    uint8_t month = 0, day = 0;
    int32_t gtm = 0;
    // 0 is the "no date" value of TDateTime, which also is the default here.
    TDateTime dateTime = 0;
    double seconds = 0;
    bool dtFound = false;
    std::string Adapter;
    uint8_t fw_bef = 0, sub_bef = 0;
    uint8_t fw = 0, sub = 0, hw = 0;
    std::string striska;
    std::string hws;
    uint8_t memSize = 0;
    RFirmware TupoVersion;
    uint8_t fMode = 0;
    std::string Modes;
    uint8_t ErFlag = 0;
    int32_t hum = 0;
    double v_ntc_i = 0, v_ctc_h = 0, v_full = 0, v_full_plus = 0;
    // Start at -100.0 instead of 0, so a record that was never filled does not read as a zero
    // temperature.
    double t1 = -100.0, t2 = -100.0, t3 = -100.0;
    uint16_t tt1 = 0, tt2 = 0, tt3 = 0;
    int32_t mvs = 0;
    // v_full holds the water content a calibrated copy was read with.
    bool waterRead = false;
    int32_t Address = 0;
    int32_t adc = 0;
    bool blocked = false;
    uint8_t Battery = 0;
    uint8_t CapUsed = 0;
    uint8_t CapBook = 0;
    uint32_t iCount = 0;
    int32_t ADVal = 0;
    TDateTime APCDate = 0;
    int32_t APCDays = 0;
    double APCYears = 0;
    bool Res = false;
    std::string Msg;
    bool ResAvg = false;
    TDeviceType DeviceType = dUnknown;
    std::string DeviceName;
    TDeviceError DevError = dOK;
    std::string Tobrik;
    // Default to -200, not 0.
    int32_t TmpNan = -200, HumNan = -200, MvcNan = -200;
    std::string SimCard, wtfPar, eep1;
    bool Is97 = false;
    TStatus97 St97 = pError;
    std::string St97s;
    std::string Full97;
    TDateTime Start97 = 0, Stop97 = 0;
    std::string kkMerdo, kkMerdoData;
    // rEEPROM has its own defaulted ==, which the TMereni == below needs; so does RFirmware for
    // TupoVersion.
    rEEPROM eeprom97;
    double timeDelta = 0;
    std::string ReplyChunk;
    uint8_t BlockOper = 0;
    int32_t BlockID = 0;

    // Compares every member, nested records and strings included. Two snapshots that differ only
    // in Msg or ReplyChunk are not equal.
    bool operator==(const TMereni&) const = default;
};

// Remembering the previous record copies the time stamp and the values only.
void CopyTimeAndValues(const TMereni& src, TMereni& dst);

// Has no ==, unlike the records around it; comparing two TCapRec values needs one to be written.
struct TCapRec {
    uint32_t MaxAddress = 0;
    uint32_t LastAddress = 0;
    uint32_t Addr = 0;
    TDateTime FirstEvent = 0, LastEvent = 0, TargetEvent = 0;
    int32_t iCount = 0;
    double mxCount = 0;
    int32_t PocetDat = 0;
    uint32_t BookmarkAddr = 0;
    // tHeartBeat is state 0, the first of the list.
    TDevState fErrorState = tHeartBeat;
    bool Result = false;
    bool AddrWasZero = false;
};

struct RDateTime {
    uint16_t year = 0, month = 0, day = 0, hh = 0, mm = 0, ss = 0;
    int32_t timezone = 0; // quarter hours; -99 when not decodable
    bool Result = false;
    std::string Rep;
    std::string Msg;
    uint8_t PcfError = 0;

    bool operator==(const RDateTime&) const = default;
};

struct TBar {
    // Starts at tHeartBeat, state 0, with typ tLog.
    TDevState devState = tHeartBeat;
    TBarType typ = tLog;
    int32_t pos = 0;
    std::string msg;

    bool operator==(const TBar&) const = default;
};

// Plain counters with no ==; every field starts at 0.
struct TAvg {
    uint32_t Count = 0;
    uint16_t Min = 0, Max = 0, AvgVal = 0, LastVal = 0;
    uint32_t Interval = 0;
    uint32_t LastTick = 0;
};

struct rBom {
    int32_t major = 0, minor = 0;
    TDateTime tWarning = 0, tEol = 0;
    uint8_t tShowMsg = 0;
};

} // namespace nuvar
