#pragma once

#include "Platform/Url/Url.hpp"

namespace orvel::sync_model {

// Which coordinator addresses may receive a bearer token: the one address
// rule of every HTTP client, `isPermittedHttpAddress` ("https" with any
// host, port and path; "http" only for a loopback host: "localhost",
// 127.0.0.0/8, "::1", "[::1]"), so a token never crosses the network in the
// clear. Scheme and host are compared without letter case.
// Every sender of a coordinator token asks it before each request.
struct TrustedCoordinatorEndpoint {
    TrustedCoordinatorEndpoint() = delete;

    static bool accepts(const platform::url::Url& url);
};

}  // namespace orvel::sync_model
