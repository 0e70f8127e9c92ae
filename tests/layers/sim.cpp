// The simulator encodes with its own code: the decoders of parse are out of its sight.
#include "sim/sim_bus.h"

// Against the layers:
#include "parse/record_decoder.h"
