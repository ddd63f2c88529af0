#pragma once

// The host part of an rtsp:// or rtsps:// URL as libavformat finds it:
// behind the last '@' before the path, between brackets, else up to a ':'.
// Its first byte and one past its last. The stream source hands a login
// percent-encoded, so that no character of it ends the host part early,
// and only a URL whose host and port it reads the same way.

#include <algorithm>
#include <string>
#include <utility>

namespace zelvo_rtsp {

inline std::pair<size_t, size_t> host_span(const std::string& url)
{
    size_t begin = url.find("://") + 3;
    const size_t path = std::min(url.find_first_of("/?#", begin), url.size());
    for (size_t at = url.find('@', begin); at < path; at = url.find('@', begin))
        begin = at + 1;
    if (begin < path && url[begin] == '[') {
        const size_t bracket = url.find(']', begin);
        if (bracket < path)
            return {begin + 1, bracket};
    }
    return {begin, std::min(url.find(':', begin), path)};
}

} // namespace zelvo_rtsp
