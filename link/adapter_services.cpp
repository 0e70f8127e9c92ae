// Who the adapter is and whether it is still there.
#include "link/virt.h"

#include "core/text.h"

namespace nuvar {

std::string TVirt::CisloAdapteru() {
    // Preset to a non-zero status, so unless the transaction writes a zero status byte here, no
    // number is returned.
    fBuf[0] = 255;
    AdapterTransact("$01;$F0", 5);
    if (fBuf[0] != 0) return {};
    fID = {0, 0, 0, fBuf[1], fBuf[2], fBuf[3], fBuf[4], 0};
    fID[7] = IdCrc8(fID);
    fCisloAdapteru = IdToText(fID);
    return fCisloAdapteru;
}

bool TVirt::ReadHwFw(uint8_t& Hw, uint8_t& Fw) {
    AdapterTransact("$01;$F1", 3);
    Hw = fBuf[1];
    Fw = fBuf[2];
    return fBuf[0] == 0;
}

// True at once when hubs are counted and a number reads back; otherwise the stale number is
// cleared, so only a restart that leaves a new one is reported.
bool TVirt::AdapterPresent() {
    const int32_t n = HubCount();
    const std::string number = CisloAdapteru();
    if (n > 0 && !number.empty()) return true;
    fCisloAdapteru.clear();
    const bool restarted = RestartAdapteru();
    if (fCisloAdapteru.empty()) return false;
    if (OnRestartAdapter) OnRestartAdapter(*this, fCisloAdapteru);
    return restarted;
}

} // namespace nuvar
