#include "link/link.h"

#include "link/d2x.h"
#include "link/vcp.h"

namespace nuvar {

std::unique_ptr<TVirt> CreateLink(int32_t comPort, const TLinkConfig& config) {
    if (comPort < 0) return std::make_unique<TD2X>(config);
    auto link = std::make_unique<TVCP>(config);
    link->ComPort = comPort;
    return link;
}

} // namespace nuvar
