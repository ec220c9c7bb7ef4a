#include "PortalGrantStore.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrio {

namespace {

constexpr const char* tokenFileName = "remote-desktop-token";
// A restore token is a short identifier; anything much longer is not one.
constexpr std::size_t tokenLimit = 4096;

bool absolute(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

// Makes `path` and the folders above it; folders made here are private to the user.
bool makeFolders(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

PortalGrantStore::PortalGrantStore(std::string directory) : directory_(std::move(directory)) {}

std::string
PortalGrantStore::defaultDirectory(const std::map<std::string, std::string>& environment) {
    if (const auto state = environment.find("XDG_STATE_HOME");
        state != environment.end() && absolute(state->second)) {
        return state->second + "/kestrio-helper";
    }
    std::string home;
    if (const auto found = environment.find("HOME");
        found != environment.end() && absolute(found->second)) {
        home = found->second;
    } else if (const passwd* entry = getpwuid(getuid());
               entry != nullptr && entry->pw_dir != nullptr) {
        home = entry->pw_dir;
    }
    if (home.size() > 1 && home.back() == '/') {
        home.pop_back();
    }
    return (home == "/" ? "" : home) + "/.local/state/kestrio-helper";
}

std::string PortalGrantStore::tokenPath() const {
    return directory_ + "/" + tokenFileName;
}

std::optional<std::string> PortalGrantStore::load() const {
    const int fd = open(tokenPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char chunk[512];
    while (text.size() <= tokenLimit) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (text.empty() || text.size() > tokenLimit || text.find('\n') != std::string::npos) {
        return std::nullopt;
    }
    return text;
}

bool PortalGrantStore::save(const std::string& token) const {
    if (token.empty() || token.size() > tokenLimit || token.find('\n') != std::string::npos ||
        !makeFolders(directory_)) {
        return false;
    }
    chmod(directory_.c_str(), 0700);
    std::string temporary = directory_ + "/." + tokenFileName + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC); // made with mode 0600
    if (fd < 0) {
        return false;
    }
    const bool written = fchmod(fd, 0600) == 0 && writeAll(fd, token + "\n") && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), tokenPath().c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void PortalGrantStore::discard(const std::string& token) const {
    if (load() == token) {
        unlink(tokenPath().c_str());
    }
}

} // namespace kestrio
