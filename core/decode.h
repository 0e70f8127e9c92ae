// Decoders of the logger's reply texts and of our own data lines into the shared records.
// Pure functions of their arguments, except where a TFormatSettings is passed by reference.
#pragma once

#include "core/format.h"
#include "core/types.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nuvar {

// A decoder's refusal, with the fixed message the callers show.
struct EDecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

uint8_t DecByteAt(std::string_view text, size_t position, size_t count);
uint8_t HexByteAt(std::string_view text, size_t position, size_t count);
int32_t HexIntAt(std::string_view text, size_t position, size_t count);
int32_t DecIntAt(std::string_view text, size_t position, size_t count);
int64_t SerialToInt(std::string_view text);
int32_t DecodeAddressReply(std::string_view reply);

double RawToCelsius(uint16_t raw);
bool CheckRawTemperature(uint16_t raw, uint8_t& high, uint8_t& low);

int32_t ClockDifferenceSeconds(const RDateTime& a, const RDateTime& b);
// How far the logger clock is from the PC clock (both UTC), in whole seconds, however many days
// apart (saturated at the largest 32-bit number); -1 when the logger date is not a valid date.
// The clock is right when this is 0 to 5.
int32_t ClockOffsetSeconds(TDateTime pc, const RDateTime& logger);
void DecodeClockReplyA(std::string_view reply, std::string_view marker, RDateTime& out);
void DecodeClockReplyB(std::string_view reply, std::string_view marker, RDateTime& out);
TDateTime RDateTimeToDateTime(const RDateTime& r); // 0 when invalid
// A date-time's fields, valid (the zone stays 0).
RDateTime DateTimeToRDateTime(TDateTime dt);

void ClearFirmware(RFirmware& f);
void DecodeHeader(std::string_view reply, RFirmware& out);
void DecodeShortHeader(std::string_view reply, RFirmware& f);
void ParseFirmwareHeaderLine(std::string_view line, RFirmware& out);
void ReadFirmwareHeaderLine(const std::string& fileName, RFirmware& out);
void ReadFirmwareFileIdentity(const std::string& fileName, RFirmware& out);

bool DecodeMeasurementReply(std::string_view reply, TMereni& m);
void DecodeDataLine(std::string_view line, TMereni& m, bool withSerial, TFormatSettings& fs);
bool TryParseFloatAnySeparator(std::string_view text, double& value, TFormatSettings& fs);

uint8_t ModeIndexToCode(int index);
void SetMode(TMereni& m, uint8_t code);

} // namespace nuvar
