/*
 * Fetches the update manifest once and records the advertised version for a waiter. The completion
 * stores the decoded version under `lock` and signals `finished` whatever the response, so a
 * failed fetch also ends a wait.
 */
#include "HelperUpdateFeed.h"

#include "HelperUpdateManifest.h"
#include "KestrioHelperSettings.h"

namespace kestrio {

const std::string& HelperUpdateFeed::manifestURL() {
    static const std::string url = settings::manifestURL;
    return url;
}

const std::string& HelperUpdateFeed::downloadPageURL() {
    static const std::string url = settings::downloadPageURL;
    return url;
}

HelperUpdateFeed::HelperUpdateFeed(Fetch fetch, std::string url)
    : fetch_(std::move(fetch)), url_(std::move(url)) {}

void HelperUpdateFeed::start() {
    // The completion keeps the feed alive until it has run, even when nobody waits any more.
    fetch_(url_, [self = shared_from_this()](Response response) { self->complete(response); });
}

void HelperUpdateFeed::complete(const Response& response) {
    // Only a 200 response with a body that decodes changes `latest`; any other response leaves it
    // as it was.
    if (response.body && response.status == 200) {
        if (auto manifest = HelperUpdateManifest::decode(*response.body)) {
            std::lock_guard guard(lock);
            latest = std::move(manifest->version);
        }
    }
    finished.signal();
}

} // namespace kestrio
