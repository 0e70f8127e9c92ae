#include "cli/engine_session.h"

#include <iostream>

namespace nuvar::cli {

void WatchErrors(TEngineSession& s) {
    auto inner = s.host.OnEvent;
    s.host.OnEvent = [&s, inner](const TBar& b) {
        if (b.typ == tLog && b.devState == tError) s.lastError = b.msg;
        if (inner) inner(b);
    };
}

int EngineStopped(TEngineSession& s) {
    s.host.Poll();
    const std::string marker = "message: \"";
    std::string why = s.lastError;
    if (const auto p = why.find(marker); p != std::string::npos) {
        why = why.substr(p + marker.size());
        if (!why.empty() && why.back() == '"') why.pop_back();
    }
    std::cerr << "The engine stopped" << (why.empty() ? "" : ": " + why) << "\n";
    return 1;
}

bool AdapterMissing(const Thr& thr, double wait) {
    if (wait > 0 || thr.AdapterEverStarted()) return false;
    return ReportAdapterMissing(thr);
}

bool ReportAdapterMissing(const Thr& thr) {
    const std::string why = thr.AdapterProblem();
    if (why.empty()) return false;
    std::cerr << NoAdapterText(why) << "\n";
    return true;
}

} // namespace nuvar::cli
