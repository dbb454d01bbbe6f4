// What every HTTPS client of the program shares below its own rules: libcurl's
// process-wide set-up, RAII for its handles, option setting that fails loudly, and
// the trust store. Each client sets its own protocols, time limits and failure texts.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace qvt {

// libcurl's global state, set up once per process before the first handle.
void ensure_curl_initialised();

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// `line` appended to `list`; throws when libcurl has no memory for it.
void curl_append(CurlSlist& list, const std::string& line);

// Sets one option; throws "cannot configure the HTTPS client: <reason>".
template <typename T>
void curl_set(CURL* handle, CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK)
        throw std::runtime_error(std::string("cannot configure the HTTPS client: ") + curl_easy_strerror(code));
}

// The certificates a request trusts: a PEM bundle and/or a hashed CA folder; both
// empty: the system's trust store.
struct TrustStore {
    std::string ca_file;
    std::string ca_path;
};

// Sets the trust store of the next request on `handle`.
void curl_trust(CURL* handle, const TrustStore& trust);

}  // namespace qvt
