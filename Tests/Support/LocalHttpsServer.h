#pragma once

// A local HTTPS server with a self-signed certificate made for the test, and a plain-http server
// beside it (see https_server.py).

#include "Support/Child.h"
#include "Support/VirtualDisplay.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kestrio::testing {

class LocalHttpsServer {
public:
    explicit LocalHttpsServer(const std::filesystem::path& folder)
        : certificate_((folder / "cert.pem").string()) {
        const std::string key = (folder / "key.pem").string();
        const auto made =
            run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                key + " -out " + certificate_ + " 2>/dev/null");
        if (made.status != 0) {
            throw std::runtime_error("openssl could not make a certificate");
        }
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"python3", HTTPS_SERVER_SCRIPT, certificate_, key});
        const auto port = server_->line(std::chrono::seconds(10));
        const auto plainPort = server_->line(std::chrono::seconds(10));
        if (!port || !plainPort) {
            throw std::runtime_error("the HTTPS server did not start");
        }
        base_ = "https://localhost:" + *port;
        plainBase_ = "http://127.0.0.1:" + *plainPort;
    }

    std::string url(const std::string& path) const { return base_ + path; }
    /// The same path on the plain-http server, which answers it just as the HTTPS one does.
    std::string plainUrl(const std::string& path) const { return plainBase_ + path; }
    const std::string& certificate() const { return certificate_; }

private:
    std::string certificate_;
    std::string base_;
    std::string plainBase_;
    std::unique_ptr<Child> server_;
};

} // namespace kestrio::testing
