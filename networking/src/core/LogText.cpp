#include "core/LogText.h"

#include <algorithm>
#include <cctype>

namespace ZVF {

namespace {

constexpr std::string_view kRedacted = "<redacted>";

// Header lines whose whole value is a credential.
constexpr std::string_view kSecretHeaders[] = {"authorization", "x-oss-security-token", "x-amz-security-token"};
// Parts of a field name that mark its value as a credential.
// A bind ticket, once posted, ties a printer to the account: it counts too.
constexpr std::string_view kSecretNameParts[] = {"token", "password", "passwd", "secret", "authorization", "ticket"};

char lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) { return p == lower(t); });
}

bool is_name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool is_secret_name(std::string_view name)
{
    std::string folded(name);
    std::transform(folded.begin(), folded.end(), folded.begin(), lower);
    return std::any_of(std::begin(kSecretNameParts), std::end(kSecretNameParts),
                       [&](std::string_view part) { return folded.find(part) != std::string::npos; });
}

// Where a value that follows a name starts: past a closing quote (plain or
// escaped), blanks, ':' or '=', blanks and an opening quote. npos when the
// name is not followed by a value. `quoted` tells whether the value opens
// with a quote.
size_t value_start(std::string_view text, size_t at, bool& quoted)
{
    auto skip_quote = [&](size_t i) {
        if (i < text.size() && text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"')
            return i + 2;
        if (i < text.size() && text[i] == '"')
            return i + 1;
        return i;
    };
    auto skip_blanks = [&](size_t i) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        return i;
    };
    size_t i = skip_blanks(skip_quote(at));
    if (i >= text.size() || (text[i] != ':' && text[i] != '='))
        return std::string_view::npos;
    i = skip_blanks(i + 1);
    const size_t start = skip_quote(i);
    quoted = start != i;
    return start;
}

// The end of a value: a quote, a backslash (of an escaped quote), a
// separator, white space or the end of the text. A value of "Bearer" or
// "Basic" goes on with the credential after its blank.
size_t value_end(std::string_view text, size_t at)
{
    auto word_end = [&](size_t i) {
        while (i < text.size() && std::string_view("\"\\&,;} \t\r\n").find(text[i]) == std::string_view::npos)
            ++i;
        return i;
    };
    size_t end = word_end(at);
    const std::string_view word = text.substr(at, end - at);
    if ((starts_with_nocase(word, "bearer") && word.size() == 6) ||
        (starts_with_nocase(word, "basic") && word.size() == 5)) {
        if (end < text.size() && text[end] == ' ')
            end = word_end(end + 1);
    }
    return end;
}

} // namespace

std::string mask_secrets(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (i == 0 || text[i - 1] == '\n') {
            const auto header = std::find_if(std::begin(kSecretHeaders), std::end(kSecretHeaders),
                                             [&](std::string_view name) {
                                                 return starts_with_nocase(text.substr(i), name);
                                             });
            if (header != std::end(kSecretHeaders)) {
                size_t colon = i + header->size();
                while (colon < text.size() && (text[colon] == ' ' || text[colon] == '\t'))
                    ++colon;
                if (colon < text.size() && text[colon] == ':') {
                    size_t start = colon + 1;
                    while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
                        ++start;
                    out.append(text.substr(i, start - i)).append(kRedacted);
                    i = text.find_first_of("\r\n", start);
                    if (i == std::string_view::npos)
                        i = text.size();
                    continue;
                }
            }
        }
        if (is_name_char(text[i]) && (i == 0 || !is_name_char(text[i - 1]))) {
            const size_t name_start = i;
            size_t end = i;
            while (end < text.size() && is_name_char(text[end]))
                ++end;
            const std::string_view name = text.substr(i, end - i);
            out.append(name);
            i = end;
            // A quoted name is JSON, whose credentials are texts; a number
            // or an object after it ("tokens_left": 3) is no credential.
            const bool quoted_name = name_start > 0 && text[name_start - 1] == '"';
            bool quoted_value = false;
            if (is_secret_name(name)) {
                const size_t start = value_start(text, end, quoted_value);
                if (start != std::string_view::npos && (quoted_value || !quoted_name)) {
                    out.append(text.substr(end, start - end)).append(kRedacted);
                    i = value_end(text, start);
                }
            }
            continue;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

std::string loggable_body(std::string_view body)
{
    if (body.size() <= kLoggedBodyLimit)
        return mask_secrets(body);
    return mask_secrets(body.substr(0, kLoggedBodyLimit)) + "... (" + std::to_string(body.size()) + " bytes)";
}

} // namespace ZVF
