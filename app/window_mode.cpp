#include "app/window_mode.h"

namespace nuvar {

bool ModeMayChange(TWindowMode from, TWindowMode to) {
    using enum TWindowMode;
    if (from == to) return true;
    if (from == Closed) return false;
    if (to == Closed) return true;
    switch (from) {
    case Starting:
        return to == Waiting || to == Updating;
    case Waiting:
        return to == Downloading || to == Flashing || to == Updating;
    case Downloading:
        // The update check of an old logger's firmware runs while its event is shown.
        return to == Waiting || to == Updating;
    case Flashing:
        return to == Waiting || to == Updating;
    case Updating:
        // Back to where it began; a question of the check lets a download start meanwhile.
        return to == Starting || to == Waiting || to == Downloading || to == Flashing;
    case Closed:
        return false;
    }
    return false;
}

} // namespace nuvar
