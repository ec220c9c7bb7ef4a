#pragma once

// A private session bus for one test: its own dbus-daemon, its own activation folder, stopped
// when the test ends. Nothing here touches a bus that was already running.

#include "Support/Child.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrio::testing {

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrio-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class PrivateBus {
public:
    /// Starts a bus whose activation folder is `folder`/services. With `anyUser`, connections
    /// from other users are let in, so that the helper's own check is what refuses them.
    /// `services`, when given, is the activation folder instead; `systemServices` adds the
    /// system's own activation folder after it (the desktop's portals, the accessibility bus).
    /// `asUser` is a command prefix that runs the daemon, and so what it starts, as another
    /// user (who must be able to write into `folder`).
    explicit PrivateBus(const std::filesystem::path& folder, bool anyUser = false,
                        std::filesystem::path services = {}, bool systemServices = false,
                        std::vector<std::string> asUser = {})
        : services_(services.empty() ? folder / "services" : services) {
        std::filesystem::create_directories(services_);
        const auto socket = folder / "bus";
        const auto config = folder / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                 "Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n<busconfig>\n  <type>session</type>\n"
                              << "  <listen>unix:path=" << socket.string() << "</listen>\n"
                              << "  <auth>EXTERNAL</auth>\n  <servicedir>" << services_.string()
                              << "</servicedir>\n"
                              << (systemServices
                                      ? "  <servicedir>/usr/share/dbus-1/services</servicedir>\n"
                                      : "")
                              << "  <policy context=\"default\">\n"
                              << (anyUser ? "    <allow user=\"*\"/>\n" : "")
                              << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                 "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                                 "  </policy>\n"
                                 // The limits of a desktop's session bus (the daemon's own
                                 // defaults are a system bus's: 32 MiB messages, 128 calls
                                 // waiting for replies per connection).
                                 "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
                                 "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
                                 "  <limit name=\"max_message_size\">1000000000</limit>\n"
                                 "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
                                 "</busconfig>\n";
        std::string line;
        pid_ = launchReporting(
            [&config, &asUser](int fd) {
                std::vector<std::string> argv = asUser;
                argv.insert(argv.end(), {"dbus-daemon", "--config-file=" + config.string(),
                                         "--nofork", "--print-address=" + std::to_string(fd)});
                return argv;
            },
            line);
        if (line.empty()) {
            throw std::runtime_error("dbus-daemon did not start");
        }
        address_ = line;
        if (anyUser) {
            chmod(folder.c_str(), 0755);
            chmod(socket.c_str(), 0777);
        }
        previous_ = getenv("DBUS_SESSION_BUS_ADDRESS") ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    ~PrivateBus() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        if (previous_.empty()) {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        } else {
            setenv("DBUS_SESSION_BUS_ADDRESS", previous_.c_str(), 1);
        }
    }

    const std::string& address() const { return address_; }
    /// The bus daemon's process, for faults the test injects (SIGSTOP, SIGCONT).
    pid_t pid() const { return pid_; }
    const std::filesystem::path& services() const { return services_; }

    /// Lets the bus start `exec` when `busName` is first called.
    void activate(const std::string& busName, const std::string& exec) const {
        std::ofstream(services_ / (busName + ".service"))
            << "[D-BUS Service]\nName=" << busName << "\nExec=" << exec << "\n";
    }

private:
    std::filesystem::path services_;
    std::string address_;
    std::string previous_;
    pid_t pid_ = -1;
};

} // namespace kestrio::testing
