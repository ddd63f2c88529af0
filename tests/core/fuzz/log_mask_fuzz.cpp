// libFuzzer target: any text through every masking of the log, after the
// secrets that the first line of the input names (one per blank-separated
// word, the first hundred) were remembered, as values and as credentials.
// No remembered value may survive in a line or a body: one shorter than
// kWholeTokenBelow wherever it stands as a whole token, a longer one
// anywhere, nor the base64 of a login of the first one glued to the text,
// whatever base64 characters the text ends with. What the escapes then
// make of a line ends no line and spoofs none, in place as in a copy.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "LogEscape.h"
#include "LogMask.h"

namespace {

bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An occurrence that overlaps or touches a "<redacted>" is the masking's
// own text: a value found inside the marker ("redacted"), or made of its
// pieces, or one whose neighbours in the text as received were masked.
bool touches_a_marker(const std::string& shown, size_t at, size_t length)
{
    const size_t from = at >= logmask::kRedacted.size() ? at - logmask::kRedacted.size() : 0;
    for (size_t m = shown.find(logmask::kRedacted, from); m != std::string::npos && m <= at + length;
         m = shown.find(logmask::kRedacted, m + 1)) {
        if (m + logmask::kRedacted.size() >= at)
            return true;
    }
    return false;
}

bool whole_token(const std::string& shown, size_t at, size_t length)
{
    const size_t end = at + length;
    return (!is_alnum(shown[at]) || at == 0 || !is_alnum(shown[at - 1])) &&
           (!is_alnum(shown[end - 1]) || end == shown.size() || !is_alnum(shown[end]));
}

bool leaks(const std::string& shown, const std::string& value)
{
    for (size_t at = shown.find(value); at != std::string::npos; at = shown.find(value, at + 1)) {
        if (touches_a_marker(shown, at, value.size()))
            continue;
        if (value.size() >= logmask::kWholeTokenBelow || whole_token(shown, at, value.size()))
            return true;
    }
    return false;
}

std::string base64(const std::string& text)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        const size_t n = std::min<size_t>(3, text.size() - i);
        uint32_t bits = 0;
        for (size_t k = 0; k < 3; ++k)
            bits = (bits << 8) | (k < n ? static_cast<unsigned char>(text[i + k]) : 0);
        for (size_t k = 0; k < 4; ++k)
            out += k <= n ? kDigits[(bits >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

} // namespace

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
        logmask::remember_credential(word);
        logmask::remember_url(word);
        if (word.size() >= logmask::kShortestCredential && word.size() <= logmask::kLongestValue)
            remembered.emplace_back(word);
        at = blank + 1;
    }
    for (const std::string& shown : {logmask::mask_line(text), logmask::mask_text(text)}) {
        for (const std::string& value : remembered) {
            if (leaks(shown, value))
                abort();
        }
    }
    if (!remembered.empty()) {
        const std::string login = base64("u:" + remembered.front());
        const std::string glued = std::string(text) + login;
        // The text may quote it too, glued to more of a value: only the end
        // counts.
        for (const std::string& shown : {logmask::mask_line(glued), logmask::mask_text(glued)}) {
            if (shown.size() >= login.size() && shown.compare(shown.size() - login.size(), login.size(), login) == 0)
                abort();
        }
    }
    char line[1024];
    const size_t masked = logmask::mask_line_into(text, line, sizeof(line));
    const std::string escaped = logmask::escape_for_log(std::string_view(line, masked));
    if (logmask::needs_escape(escaped))
        abort();
    const size_t in_place = logmask::escape_for_log_in_place(line, masked, sizeof(line));
    if (in_place >= sizeof(line) || line[in_place] != '\0' || escaped.compare(0, in_place, line, in_place) != 0 ||
        (in_place < escaped.size() && in_place + logmask::kLongestEscape <= sizeof(line) - 1))
        abort();
    logmask::mask_text_piece(text);
    logmask::mask_url_userinfo(text);
    // Each input starts from an empty memory, so that what one remembered
    // cannot hide a leak of the next.
    logmask::forget_remembered();
    return 0;
}
