#pragma once

namespace ZVF {

// Reported to the host and sent in every user agent; peers compare it.
inline constexpr const char* kLibraryVersion = "01.07.01.04";
inline constexpr const char* kUserAgent = "zelvo_network_agent/01.07.01.04";

} // namespace ZVF
