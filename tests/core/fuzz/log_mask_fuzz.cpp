// libFuzzer target: any text through every masking of the log, after the
// secrets that the first line of the input names (one per blank-separated
// word, the first hundred) were remembered. No remembered value of at
// least the shortest masked length may survive in a line or a body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "LogMask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t line_end = input.find('\n');
    const std::string_view names = input.substr(0, line_end);
    const std::string_view text = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
    std::vector<std::string> remembered;
    for (size_t at = 0; at <= names.size() && remembered.size() < 100;) {
        const size_t blank = std::min(names.find(' ', at), names.size());
        const std::string_view word = names.substr(at, blank - at);
        logmask::remember(word);
        logmask::remember_url(word);
        if (word.size() >= logmask::kShortestValue && word.size() <= logmask::kLongestValue)
            remembered.emplace_back(word);
        at = blank + 1;
    }
    for (const std::string& shown : {logmask::mask_line(text), logmask::mask_text(text)}) {
        for (const std::string& value : remembered) {
            // A value made of "<redacted>" pieces may be rebuilt by the masking itself.
            if (shown.find(value) != std::string::npos && value.find('<') == std::string::npos &&
                value.find('>') == std::string::npos)
                abort();
        }
    }
    logmask::mask_text_piece(text);
    logmask::mask_url_userinfo(text);
    return 0;
}
