// store sees core, not the link beside it.
#include "store/data_module.h"

// Against the layers:
#include "link/link.h"
