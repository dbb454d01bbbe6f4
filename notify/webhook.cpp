#include "notify/webhook.h"

#include <exception>

namespace qvt {

namespace {

size_t drop_body(char*, size_t size, size_t count, void*) {
    return size * count;
}

// One try: "" on a 2xx answer, else the reason.
std::string try_once(CURL* h, const WebhookTarget& target, const std::string& body) {
    curl_easy_reset(h);
    CurlSlist headers, connect_to;
    curl_set(h, CURLOPT_URL, target.url.c_str());
    curl_set(h, CURLOPT_NOSIGNAL, 1L);
    // http is there for a receiver on this machine: the settings file refuses any
    // other http URL.
    curl_set(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_set(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_trust(h, target.trust);
    if (!target.connect_to.empty()) {
        curl_append(connect_to, target.connect_to);
        curl_set(h, CURLOPT_CONNECT_TO, connect_to.get());
    }
    const long limit_ms = static_cast<long>(target.time_limit.count());
    curl_set(h, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
    curl_set(h, CURLOPT_TIMEOUT_MS, limit_ms);
    curl_set(h, CURLOPT_POST, 1L);
    curl_set(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_append(headers, "Content-Type: application/json");
    curl_append(headers, "Expect:");
    curl_set(h, CURLOPT_HTTPHEADER, headers.get());
    curl_set(h, CURLOPT_WRITEFUNCTION, drop_body);
    // curl's error buffer may name the host or the URL; its code's text never does.
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    if (code == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Before the lists go: the handle must not keep pointers into them.
    curl_easy_reset(h);
    if (code != CURLE_OK) return curl_easy_strerror(code);
    if (status >= 200 && status < 300) return "";
    return "HTTP status " + std::to_string(status);
}

}  // namespace

std::string post_notification(const WebhookTarget& target, const std::string& body) {
    try {
        ensure_curl_initialised();
        CurlEasy handle(curl_easy_init());
        if (!handle) return "cannot create an HTTPS client handle";
        std::string reason;
        for (int i = 0; i < target.tries; ++i) {
            reason = try_once(handle.get(), target, body);
            if (reason.empty()) return "";
        }
        return reason;
    } catch (const std::exception& e) {
        // The option texts never hold the URL either.
        return e.what();
    }
}

}  // namespace qvt
