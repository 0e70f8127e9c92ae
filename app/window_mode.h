// The one activity the main window is in. The controls, the tab changes, the engine's events and
// closing ask it instead of flags of their own.
#pragma once

#include <cstdint>

namespace nuvar {

enum class TWindowMode : uint8_t {
    Starting,    // the engine has not started yet
    Waiting,     // the engine runs its loops, waiting for a logger
    Downloading, // a logger's memory is read (from the start of the read to the end of the pass)
    Flashing,    // the Flash firmware tab flashes a logger
    Updating,    // the firmware update check runs; it returns to the mode before it
    Closed       // the engine is stopped and the settings are written back; for good
};

// Whether the window may go from one mode into another (staying is always allowed).
bool ModeMayChange(TWindowMode from, TWindowMode to);

} // namespace nuvar
