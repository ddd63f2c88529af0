#pragma once

// Where the test-report server is and how to sign in to it. Nothing of it is
// built in: the address, user name and password come from the process
// environment at each use, so a site that runs such a server sets them and
// every other installation sends nothing.

#include <optional>
#include <string>

namespace ZVF {

struct ReportServerSettings {
    static constexpr const char* kServerVariable = "ZVF_REPORT_SERVER";     // e.g. "http://10.0.0.5:8000"
    static constexpr const char* kUserVariable = "ZVF_REPORT_USER";
    static constexpr const char* kPasswordVariable = "ZVF_REPORT_PASSWORD";

    std::string server; // "http://" or "https://" base address, without a trailing "/"
    std::string user;
    std::string password;

    // None unless all three are set and the address is an http or https URL.
    static std::optional<ReportServerSettings> from_environment();
};

} // namespace ZVF
