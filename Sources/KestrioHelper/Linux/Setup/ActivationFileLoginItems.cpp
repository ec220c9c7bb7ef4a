#include "ActivationFileLoginItems.h"

#include "BusNames.h"
#include "PrivateFolders.h"
#include "PropertyList.h"
#include "RunningAgent.h"
#include "SessionBus.h"
#include "WriteAll.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <utf8proc.h>
#include <utility>

namespace kestrio {

namespace {

std::string systemError(int code) {
    return std::strerror(code);
}

// A bus started before the services folder existed does not watch it; asking it to reload its
// configuration makes it read the new file. Best effort: without a bus there is nothing to tell.
void askBusToReload() {
    if (const auto bus = SessionBus::open(std::chrono::seconds(1))) {
        sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReloadConfig", nullptr, nullptr, "");
    }
}

} // namespace

ActivationFileLoginItems::ActivationFileLoginItems(std::function<std::string()> bundlePath,
                                                   std::string dataHome)
    : bundlePath_(std::move(bundlePath)), dataHome_(std::move(dataHome)) {}

std::string ActivationFileLoginItems::defaultDataHome(const std::string& homeDirectory) {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
        return data;
    }
    return homeDirectory + "/.local/share";
}

namespace {

// A label as it may stand unquoted in the Exec line: a reverse-domain identifier.
bool isIdentifier(const std::string& label) {
    return !label.empty() &&
           label.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                   "0123456789.-_") == std::string::npos;
}

// A program path relative to the bundle that stays inside it: no absolute path, no ".." and no
// empty or "." component.
bool staysInside(const std::string& program) {
    if (program.empty() || program.front() == '/') {
        return false;
    }
    std::size_t start = 0;
    while (start <= program.size()) {
        const auto slash = program.find('/', start);
        const auto component =
            program.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return true;
}

} // namespace

std::optional<ActivationFileLoginItems::Agent>
ActivationFileLoginItems::readAgent(const std::string& plistPath) {
    const auto agent = PropertyList::read(plistPath);
    if (!agent) {
        return std::nullopt;
    }
    auto label = agent->string("Label");
    auto program = agent->string("BundleProgram");
    const auto service = agent->firstKeyOf("MachServices");
    if (!label || !program || !service) {
        return std::nullopt;
    }
    // The list is named for the helper's bundle identifier, which its label must be; and the
    // program it starts must be one of the bundle's own files.
    const std::string name = plistPath.substr(plistPath.rfind('/') + 1);
    if (!isIdentifier(*label) || name != *label + ".plist" || !staysInside(*program)) {
        return std::nullopt;
    }
    return Agent{std::move(*label), std::move(*program), BusNames::busName(*service)};
}

std::optional<std::string> ActivationFileLoginItems::unfitPath(const std::string& bundlePath) {
    // The bus daemon reads the Exec line as UTF-8 with shell-like quoting; a path it could not
    // carry byte for byte is refused rather than written in a form that names another file.
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(bundlePath.data());
    const auto size = static_cast<utf8proc_ssize_t>(bundlePath.size());
    for (utf8proc_ssize_t offset = 0; offset < size;) {
        utf8proc_int32_t scalar = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes + offset, size - offset, &scalar);
        if (length <= 0) {
            return "The app's location is not valid UTF-8, so it cannot be registered; move it "
                   "to a folder whose name is plain text.";
        }
        if (scalar == '"' || scalar == '\\' || scalar < 0x20 || scalar == 0x7F ||
            (scalar >= 0x80 && scalar < 0xA0)) {
            return "The app's location contains a quote, a backslash or a control character, "
                   "so it cannot be registered; move it to a folder without them.";
        }
        offset += length;
    }
    return std::nullopt;
}

std::string ActivationFileLoginItems::activationFile(const Agent& agent,
                                                     const std::string& bundlePath) {
    // The label goes to the helper as its one argument, which stands for the job's
    // XPC_SERVICE_NAME: nothing else is started before it, and the path may hold any character
    // the line can quote, "=" included.
    return "[D-BUS Service]\nName=" + agent.busName + "\nExec=\"" + bundlePath + "/" +
           agent.program + "\" --job-label=" + agent.label + "\n";
}

std::string ActivationFileLoginItems::activationPath(const Agent& agent) const {
    return dataHome_ + "/dbus-1/services/" + agent.busName + ".service";
}

HelperLoginItems::ServiceStatus ActivationFileLoginItems::status(const std::string& plistName) {
    const auto agent = readAgent(bundlePath_() + "/Contents/Library/LaunchAgents/" + plistName);
    if (!agent) {
        return ServiceStatus::notFound;
    }
    struct stat info {};
    return lstat(activationPath(*agent).c_str(), &info) == 0 ? ServiceStatus::enabled
                                                             : ServiceStatus::notRegistered;
}

std::optional<std::string> ActivationFileLoginItems::registerAgent(const std::string& plistName) {
    const std::string bundle = bundlePath_();
    const auto agent = readAgent(bundle + "/Contents/Library/LaunchAgents/" + plistName);
    if (!agent) {
        return "The helper's launch agent property list is missing or unreadable.";
    }
    if (auto reason = unfitPath(bundle)) {
        return reason;
    }
    const std::string path = activationPath(*agent);
    const std::string folder = path.substr(0, path.rfind('/'));
    if (const int error = makePrivateFolders(folder)) {
        return systemError(error);
    }
    // Written next to its final place and renamed over it, so the bus never reads half a file.
    std::string temporary = folder + "/.kestrio-XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        return systemError(errno);
    }
    const std::string text = activationFile(*agent, bundle);
    int writeError = writeAll(fd, text);
    if (writeError == 0 && (fchmod(fd, 0644) != 0 || fsync(fd) != 0)) {
        writeError = errno;
    }
    close(fd);
    if (writeError != 0) {
        unlink(temporary.c_str());
        return systemError(writeError);
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int renameError = errno;
        unlink(temporary.c_str());
        return systemError(renameError);
    }
    askBusToReload();
    // The name now starts this copy: a helper still running from another one is ended, as the
    // job of the registration replaced. This copy's own is the one the registration names (a
    // call may just have started it) and is left alone.
    endRunning(*agent, bundle, true);
    return std::nullopt;
}

std::optional<std::string> ActivationFileLoginItems::unregisterAgent(const std::string& plistName) {
    const std::string bundle = bundlePath_();
    const auto agent = readAgent(bundle + "/Contents/Library/LaunchAgents/" + plistName);
    if (!agent) {
        return "The helper's launch agent property list is missing or unreadable.";
    }
    if (unlink(activationPath(*agent).c_str()) != 0) {
        return systemError(errno);
    }
    // As a login agent's job ends with its registration: the bus forgets the file, so no call
    // starts the helper again, and the helper running (from whichever copy) is asked to end.
    askBusToReload();
    endRunning(*agent, bundle, false);
    return std::nullopt;
}

void ActivationFileLoginItems::endRunning(const Agent& agent, const std::string& bundle,
                                          bool anotherCopyOnly) {
    const auto result = RunningAgent::end(agent.busName, {agent.label, bundle, anotherCopyOnly});
    // Said only of a helper that is gone: one still there holds the name, and calls reach it.
    if (!result.otherCopy.empty() && result.ending == RunningAgent::Ending::ended) {
        otherCopyEnded_ = result.otherCopy;
    }
}

std::optional<std::string> ActivationFileLoginItems::takeOtherCopyEnded() {
    return std::exchange(otherCopyEnded_, std::nullopt);
}

} // namespace kestrio
