// The engine as the commands run it: its data module, queues and host, and why it stopped.
#pragma once

#include "core/bounded_queue.h"
#include "core/types.h"
#include "engine/engine_host.h"
#include "engine/thr.h"
#include "store/data_module.h"

#include <string>

namespace nuvar::cli {

struct TEngineSession {
    Tdmd dm;
    BoundedQueue<TMereni> bct{2000};
    BoundedQueue<TBar> bar{2000};
    Thr thr{dm};
    TEngineHost host{thr, dm, bct, bar};
    std::string lastError;
    ~TEngineSession() { thr.Shutdown(); }
};

// Keeps the message of the tError that an exception ending the engine thread sends just before
// the thread finishes (a port that cannot be opened); the host's OnEvent still runs after it.
void WatchErrors(TEngineSession& s);
// "The engine stopped" with that message on stderr; the exit status 1.
int EngineStopped(TEngineSession& s);

} // namespace nuvar::cli
