#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace ZVF {

// Reads a JSON text into a property tree (every scalar as its text). False
// when the text is not JSON, or nests deeper than a reply ever does: the
// tree's reader descends recursively, so depth is bounded before it runs.
bool read_json_tree(const std::string& text, boost::property_tree::ptree& tree);

} // namespace ZVF
