/*
 * Both readers first scan the text's nesting, then parse into a local and swap it into the
 * caller's object only on success, so a failed read leaves the caller's tree or document as it
 * was. The property-tree reader signals bad text by throwing, which is caught here; the typed
 * reader is asked for a discarded value instead.
 */
#include "jobs/JsonTree.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <nlohmann/json.hpp>

namespace ZVF {

namespace {

// Deep enough for every reply of the cloud, shallow enough for the stack.
constexpr int kMaxTreeDepth = 200;

// Counts only brackets and braces outside string literals, and a backslash skips the next
// character so an escaped quote does not end the string. With limit 2, "[[1]]" peaks at 2 and
// passes, while "[[[1]]]" reaches 3 and stops the scan.
bool json_nesting_within(const std::string& text, int limit)
{
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

} // namespace

bool read_json_tree(const std::string& text, boost::property_tree::ptree& tree)
{
    if (!json_nesting_within(text, kMaxTreeDepth))
        return false;
    try {
        std::istringstream in(text);
        boost::property_tree::ptree read;
        boost::property_tree::read_json(in, read);
        tree.swap(read);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool read_json_document(const std::string& text, nlohmann::json& document)
{
    if (!json_nesting_within(text, kMaxTreeDepth))
        return false;
    // With no callback and exceptions off, invalid text yields a discarded value rather than a
    // throw.
    nlohmann::json read = nlohmann::json::parse(text, nullptr, false);
    if (read.is_discarded())
        return false;
    document.swap(read);
    return true;
}

} // namespace ZVF
