// The adapter link a command asked for with --adapter, or the one the settings name.
#include "cli/commands.h"

#include "engine/session.h"
#include "link/link.h"
#include "store/settings.h"

namespace nuvar::cli {

std::unique_ptr<TVirt> OpenAdapter(const std::string& choice, const TIniLoad& ini) {
    try {
        return OpenLink(LinkChoiceFromIni(ini, choice));
    } catch (const ELinkChoice& e) {
        throw EUsageError(e.what());
    }
}

} // namespace nuvar::cli
