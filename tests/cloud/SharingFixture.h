#pragma once

// An agent with a signed-in user, its API base at the local HTTPS cloud,
// which serves the print routes (projects, notifications, object storage)
// and the model-sharing platform with its signed rating-picture storage.
// The program's main must be trusted_ca_main.cpp.

#include <string>
#include <vector>

#include "../jobs/JobFixture.h"
#include "SharingCloud.h"

namespace zvf_test {

class SharingFixture : public JobFixture {
protected:
    SharingCloud sharing{cloud.server()};

    void TearDown() override
    {
        // The extra headers belong to the process.
        ZVF::Http::set_extra_headers({});
        JobFixture::TearDown();
    }

    // "https://localhost:<port>": the API base without "/v1".
    std::string portal() const { return cloud.api_base().substr(0, cloud.api_base().size() - 3); }

    std::vector<RecordedRequest> requests_to(const std::string& path)
    {
        std::vector<RecordedRequest> found;
        for (const RecordedRequest& r : cloud.server().requests()) {
            if (r.path == path)
                found.push_back(r);
        }
        return found;
    }

    size_t request_count() { return cloud.server().requests().size(); }
};

} // namespace zvf_test
