#include "engine/session.h"

namespace nuvar {

TEngineSession::TEngineSession(size_t recordQueue) : bct(recordQueue) {
    thr.SetBctQueue(&bct);
    thr.SetBarQueue(&bar);
}

TEngineSession::~TEngineSession() {
    thr.Shutdown();
}

} // namespace nuvar
