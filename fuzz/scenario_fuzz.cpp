// Scenario files of the simulator on arbitrary text: a clear error or a scenario whose loggers
// build their memories and answer a download without crashing.
#include "sim/logger.h"
#include "sim/scenario.h"

#include <cstdint>
#include <string>

using namespace nuvar::sim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TScenario sc;
    try {
        sc = ParseScenario(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
    } catch (const EScenarioError&) {
        return 0;
    }
    for (auto def : sc.Loggers) {
        // Keep a run short: a few days of history at most.
        def.Full = false;
        if (def.Days > 3) def.Days = 3;
        if (def.IntervalSec > 0 && def.IntervalSec < 60) def.IntervalSec = 60;
        TSimLogger lg(def, 46000.5);
        const nuvar::TDateTime now = 46000.5;
        for (const char* cmd : {" ", "#", "C", "Q", "H", "97", "/1", "B", "F", "E", "P"})
            lg.Command(cmd, now);
        lg.Command("S=$000000", now);
        for (int i = 0; i < 64 && lg.ReadPointer() < lg.EndPointer(); ++i)
            lg.Command("D", now);
        (void)lg.DataLines(0);
        (void)lg.DataLines(lg.BookmarkStart());
    }
    return 0;
}
