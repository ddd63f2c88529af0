#pragma once

#include <string>

namespace zvf_test {

// Each "%XY" as the byte it stands for; with `plus_is_space`, as a form's
// query value writes it, each "+" as a space.
inline std::string percent_decoded(const std::string& text, bool plus_is_space = false)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += plus_is_space && text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

} // namespace zvf_test
