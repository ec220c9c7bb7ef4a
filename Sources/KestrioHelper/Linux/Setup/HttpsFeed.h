#pragma once

#include "HelperSetupServices.h"
#include "HelperUpdateFeed.h"

#include <string>

namespace kestrio {

/// HTTPS GET with libcurl on a thread of its own: https only (redirects too), 4-second timeout,
/// no cookies, nothing cached, a body of at most `bodyLimit` bytes. Every option that carries one
/// of these rules is checked as it is set; a transfer that cannot have them all fetches nothing.
struct CurlFetch {
    static constexpr std::size_t bodyLimit = 64 * 1024;

    /// `caFile`, when not empty, replaces the system's certificate authorities.
    static HelperUpdateFeed::Fetch make(std::string caFile = {});
};

/// Feeds of the build's manifest address fetched with libcurl.
class CurlFeeds final : public HelperFeeds {
public:
    explicit CurlFeeds(std::string url = HelperUpdateFeed::manifestURL(), std::string caFile = {})
        : url_(std::move(url)), caFile_(std::move(caFile)) {}
    std::shared_ptr<HelperUpdateFeed> startFeed() override;

private:
    std::string url_;
    std::string caFile_;
};

} // namespace kestrio
