// Delivery of one notification as an HTTP POST of its JSON body. Its own rules over
// the shared libcurl session: https (http only as the settings file allows it, to a
// loopback address), no redirects, its own time limit, and failure texts that never
// show the URL (it may hold a token).
#pragma once

#include <chrono>
#include <string>

#include "platform/curl_session.h"

namespace qvt {

struct WebhookTarget {
    std::string url;
    TrustStore trust;
    std::string connect_to;                       // empty: resolve normally; tests send it to their receiver
    std::chrono::milliseconds time_limit{10000};  // per try
    int tries = 2;
};

// POSTs `body` until a try is answered with a 2xx status, at most target.tries times.
// Returns "" when delivered, else why not ("HTTP status 500", "Timeout was reached"),
// without the URL. Never throws.
std::string post_notification(const WebhookTarget& target, const std::string& body);

}  // namespace qvt
