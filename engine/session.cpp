/*
 * Fills a link choice from the loaded settings, and wires a session's engine thread to its record
 * and event queues.
 */
#include "engine/session.h"

#include "store/settings.h"

namespace nuvar {

TLinkChoice LinkChoiceFromIni(const TIniLoad& ini, const std::string& adapter) {
    TLinkChoice c;
    c.Adapter = adapter;
    c.ComPort = ini.ComPort;
    c.Simulator = ini.Simulator;
    c.Config.D2xxLibrary = ini.D2xxLibrary;
    c.Config.ComDevice = ini.ComDevice;
    return c;
}

TEngineSession::TEngineSession(size_t recordQueue) : bct(recordQueue) {
    thr.SetBctQueue(&bct);
    thr.SetBarQueue(&bar);
}

TEngineSession::~TEngineSession() {
    // Shutdown runs in the body, before members are destroyed, so the thread stops while its
    // queues and the host still exist.
    thr.Shutdown();
}

} // namespace nuvar
