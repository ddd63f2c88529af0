#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json_fwd.hpp>

namespace ZVF {

// Reads a JSON text into a property tree (every scalar as its text). False
// when the text is not JSON, or nests deeper than a reply ever does: the
// tree's reader descends recursively, so depth is bounded before it runs.
bool read_json_tree(const std::string& text, boost::property_tree::ptree& tree);

// Parses a JSON text into a typed document under the same depth bound (the
// typed parser and writer recurse as well). False when it is not JSON.
bool read_json_document(const std::string& text, nlohmann::json& document);

} // namespace ZVF
