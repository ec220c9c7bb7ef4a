#pragma once

#include "Dispatch.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrio {

/// One background fetch of the update manifest. `finished` is signalled exactly once, when the
/// fetch has ended in any way; `latest` then holds the advertised version if one was read.
class HelperUpdateFeed : public std::enable_shared_from_this<HelperUpdateFeed> {
public:
    /// What a fetch hands back: the body and the HTTP status, each when there was one.
    struct Response {
        std::optional<std::vector<std::uint8_t>> body;
        std::optional<long> status;
    };
    /// Fetches a URL on a thread of its own and calls the completion exactly once.
    using Fetch =
        std::function<void(const std::string& url, std::function<void(Response)> completion)>;

    /// The update manifest and the download page, from the build settings.
    static const std::string& manifestURL();
    static const std::string& downloadPageURL();

    explicit HelperUpdateFeed(Fetch fetch, std::string url = manifestURL());

    /// Starts the fetch and returns at once.
    void start();

    DispatchSemaphore finished{0};
    std::mutex lock;
    std::optional<std::string> latest; // guarded by `lock`

private:
    void complete(const Response& response);

    Fetch fetch_;
    std::string url_;
};

} // namespace kestrio
