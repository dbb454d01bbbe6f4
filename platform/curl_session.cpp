#include "platform/curl_session.h"

namespace qvt {

void ensure_curl_initialised() {
    // Never torn down: the process ends soon after its last request anyway.
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK)
        throw std::runtime_error(std::string("cannot initialise the HTTPS client: ") + curl_easy_strerror(init));
}

void curl_append(CurlSlist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::runtime_error("out of memory building an HTTPS request");
    list.release();
    list.reset(grown);
}

// The system's trust store is libcurl's built-in CA folder where it has one (Debian:
// /etc/ssl/certs, the same certificates as its bundle), else its built-in bundle.
// The folder is looked up per issuer, so a connection reads the one or two
// certificates it needs, where a bundle of ~140 certificates costs more to parse than
// all the rest of a run; a bundle alone, the one fallback, is parsed once per handle,
// as libcurl keeps its store for the handle's later connections when no folder is in
// play.
void curl_trust(CURL* h, const TrustStore& trust) {
    const char* no_text = nullptr;
    if (!trust.ca_file.empty() || !trust.ca_path.empty()) {
        curl_set(h, CURLOPT_CAINFO, trust.ca_file.empty() ? no_text : trust.ca_file.c_str());
        curl_set(h, CURLOPT_CAPATH, trust.ca_path.empty() ? no_text : trust.ca_path.c_str());
        return;
    }
    const char* builtin_path = nullptr;
    curl_easy_getinfo(h, CURLINFO_CAPATH, &builtin_path);
    if (builtin_path != nullptr && *builtin_path != '\0') curl_set(h, CURLOPT_CAINFO, no_text);
}

}  // namespace qvt
