/*
 * Fetches an update feed over HTTPS with libcurl. CurlFetch::make returns a fetch function; each
 * call starts a detached thread that runs one GET through get and passes the Response to the
 * completion on that thread. get makes a fresh easy handle per request, sets every transfer option
 * through configure and collects the body into a Sink through collect. CurlFeeds::startFeed joins
 * this fetch with the stored URL into a HelperUpdateFeed and starts it.
 */
#include "HttpsFeed.h"

#include <curl/curl.h>
#include <memory>
#include <thread>

namespace kestrio {

namespace {

// Shared by get and collect for one transfer; tooLarge tells a body cut off at the limit apart
// from a complete one.
struct Sink {
    std::vector<std::uint8_t> body;
    bool tooLarge = false;
};

// libcurl's write callback, given size*count bytes per chunk. It checks before appending, so the
// body never passes bodyLimit: with 60 KiB held, an 8 KiB chunk would make 68 KiB, over 64 KiB, so
// 0 is returned and libcurl ends the transfer with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* sink = static_cast<Sink*>(userdata);
    const std::size_t bytes = size * count;
    if (sink->body.size() + bytes > CurlFetch::bodyLimit) {
        sink->tooLarge = true;
        return 0; // ends the transfer
    }
    sink->body.insert(sink->body.end(), data, data + bytes);
    return bytes;
}

// Sets every option of the transfer; false when libcurl refused any of them.
bool configure(CURL* curl, const std::string& url, const std::string& caFile, Sink& sink) {
    const auto ok = [](CURLcode code) { return code == CURLE_OK; };
    return ok(curl_easy_setopt(curl, CURLOPT_URL, url.c_str())) &&
           ok(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https")) &&
           ok(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https")) &&
           ok(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L)) &&
           ok(curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L)) &&
           ok(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 4000L)) &&
           ok(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L)) &&
           ok(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L)) &&
           ok(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L)) &&
           ok(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L)) &&
           ok(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                               static_cast<curl_off_t>(CurlFetch::bodyLimit))) &&
           (caFile.empty() || ok(curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str()))) &&
           ok(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink)) &&
           ok(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect));
}

HelperUpdateFeed::Response get(const std::string& url, const std::string& caFile) {
    HelperUpdateFeed::Response response;
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                   &curl_easy_cleanup);
    Sink sink;
    // A missing handle or any refused option gives the default Response, and no request is sent.
    if (curl == nullptr || !configure(curl.get(), url, caFile, sink)) {
        return response;
    }
    // Only a transfer that succeeded within the limit and reports a status fills the response;
    // otherwise it stays default-constructed.
    if (curl_easy_perform(curl.get()) == CURLE_OK && !sink.tooLarge) {
        long status = 0;
        if (curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
            response.status = status;
            response.body = std::move(sink.body);
        }
    }
    return response;
}

} // namespace

// caFile is copied into the fetch, and again into each thread. The thread is detached, so the
// fetch returns at once, and completion runs on that thread rather than the caller's.
HelperUpdateFeed::Fetch CurlFetch::make(std::string caFile) {
    return [caFile](const std::string& url,
                    std::function<void(HelperUpdateFeed::Response)> completion) {
        std::thread([url, caFile, completion = std::move(completion)] {
            completion(get(url, caFile));
        }).detach();
    };
}

// The feed is started before it is handed back.
std::shared_ptr<HelperUpdateFeed> CurlFeeds::startFeed() {
    auto feed = std::make_shared<HelperUpdateFeed>(CurlFetch::make(caFile_), url_);
    feed->start();
    return feed;
}

} // namespace kestrio
