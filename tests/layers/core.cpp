// core is the bottom layer: the engine is out of its sight.
#include "core/types.h"

// Against the layers:
#include "engine/session.h"
