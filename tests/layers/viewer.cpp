// The viewer library sees core, store and parse, not the window above it.
#include "viewer/build.h"

// Against the layers:
#include "app/log_graph.h"
