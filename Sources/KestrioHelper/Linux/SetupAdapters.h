#pragma once

#include "HelperSetupServices.h"
#include "HelperUpdateFeed.h"

#include <string>

namespace kestrio {

/// Opens addresses and folders with xdg-open, run directly with the one argument (never through
/// a shell); whatever it does is not waited for.
class XdgWorkspace final : public HelperWorkspace {
public:
    void openURL(const std::string& url) override;
    void revealFolder(const std::string& path) override;
};

/// Setup mode's application on Linux: there is no dock or menu bar to leave.
class LinuxApplication final : public HelperApplication {
public:
    void becomeAccessoryAndActivate() override {}
};

class StandardErrorWriter final : public HelperStandardError {
public:
    void write(const std::string& text) override;
};

/// Alerts as plain text: the title, the body, then the buttons numbered from 1. A number and
/// Return presses that button; anything else asks again; the end of input dismisses the alert.
class TerminalAlerts final : public HelperAlerts {
public:
    TerminalAlerts(int input, int output) : input_(input), output_(output) {}
    long runModal(const HelperAlert& alert) override;

private:
    bool readLine(std::string& line);
    int input_;
    int output_;
};

/// HTTPS GET with libcurl on a thread of its own: https only (redirects too), 4-second timeout,
/// no cookies, nothing cached, a body of at most `bodyLimit` bytes.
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
