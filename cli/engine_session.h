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

// A missing QDX adapter ends a command: without --wait at the first start that finds none
// (unless one was found before in this run); with --wait an adapter plugged in meanwhile is
// used, and ReportAdapterMissing names the missing adapter when the wait is over. Both write
// "No QDX adapter was found: WHY" on stderr and return true when the command must end with 1.
bool AdapterMissing(const Thr& thr, double wait);
bool ReportAdapterMissing(const Thr& thr);

} // namespace nuvar::cli
