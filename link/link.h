// The one place that picks the transport of the adapter link.
#pragma once

#include "link/virt.h"

#include <memory>

namespace nuvar {

// A negative port number gives the D2XX link; zero or positive the serial link on that port.
std::unique_ptr<TVirt> CreateLink(int32_t comPort, const TLinkConfig& config = {});

} // namespace nuvar
