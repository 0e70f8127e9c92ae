// The NB-IoT logger ("97"): its status reply, its four EEPROM pages with the items derived from
// them, and the schedule command. Pure decoders here; the engine steps that use them (the status
// steps of MLoop, MBurnLoop, the schedule, the network introduction and the NB-IoT read loop)
// are members of Thr in engine/nbiot.cpp.
#pragma once

#include "core/types.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvar {

// What the status reply "97" says.
struct T97Status {
    std::string Full; // the text after "="
    TStatus97 St = pError;
    std::string Name;              // "Off", "Paperclip wait", "Active" or "Unknown"
    TDateTime Start = 0, Stop = 0; // 0 when not a date
    bool WantsS = false; // the reply ends with "S": the schedule command carries the suffix
    // The stop date is a real date: the logger has a schedule (t97StatusOK).
    bool Ok = false;
};

// True when the reply has no NB-IoT part ("@." anywhere in it).
bool No97Part(std::string_view reply);
T97Status Decode97Status(std::string_view reply);
// The status into the NB-IoT fields of Info.
void Apply97Status(const T97Status& s, TMereni& info);

// "yymmdd" into a date; 0 when it is not one (a year 00 is none).
TDateTime Date97(std::string_view yymmdd);
// A date as "YYMMDD" (the year below 100).
std::string Text97(TDateTime day);

// The page's text (after "=") into its items. Pages 0 to 3; other numbers change nothing.
void DecodeEepromPage(int page, std::string_view text, rEEPROM& e);

// "97=P01E" + start + "F" + stop, with "S" when the logger asked for it.
std::string Schedule97Command(TDateTime start, TDateTime stop, bool wantsS);

// The EEPROM items as the NB-IoT tab lists them: caption and value, in the tab's order
// ("nb_bookm" and "nb_closem" with "$" in front).
std::vector<std::pair<std::string, std::string>> EepromItems(const rEEPROM& e);
// The same items as the head file names them ("nb_slo", "nb_broadcast_ok", no "$").
std::vector<std::pair<std::string, std::string>> EepromHeadItems(const rEEPROM& e);

} // namespace nuvar
