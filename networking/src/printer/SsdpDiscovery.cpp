#include "SsdpDiscovery.h"

namespace ZVF {

SsdpDiscovery::SsdpDiscovery() = default;
SsdpDiscovery::~SsdpDiscovery() = default;

} // namespace ZVF
