// One engine as a host runs it: the data module, the record and event queues, the engine thread
// and the host that drains the queues, wired together. The caller gives the engine its link and
// settings, sets the host's callbacks and starts the thread.
#pragma once

#include "core/bounded_queue.h"
#include "core/types.h"
#include "engine/engine_host.h"
#include "engine/thr.h"
#include "link/link.h"
#include "store/data_module.h"

#include <cstddef>
#include <string>

namespace nuvar {

class TIniLoad;

// The adapter the settings name, or `adapter` when given ("d2xx", "com:N", "sim[:SCENARIO]").
TLinkChoice LinkChoiceFromIni(const TIniLoad& ini, const std::string& adapter = {});

class TEngineSession {
public:
    static constexpr size_t kQueueSize = 2000;

    // recordQueue: the capacity of the record queue (a small one lets a test fill it).
    explicit TEngineSession(size_t recordQueue = kQueueSize);
    // Stops the engine thread before the host and the queues it writes to go.
    ~TEngineSession();
    TEngineSession(const TEngineSession&) = delete;
    TEngineSession& operator=(const TEngineSession&) = delete;

    Tdmd dm;
    BoundedQueue<TMereni> bct;
    BoundedQueue<TBar> bar{kQueueSize};
    Thr thr{dm};
    TEngineHost host{thr, dm, bct, bar};
};

} // namespace nuvar
