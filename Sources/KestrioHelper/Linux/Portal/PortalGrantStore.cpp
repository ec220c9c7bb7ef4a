#include "PortalGrantStore.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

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

// The file's text without its line end; at most a little over `tokenLimit` bytes are read.
std::string readLine(int fd) {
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
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// A token file as this user writes it: a regular file of this user that no one else may read or
// write (a file that others could write may hold a token planted by them).
bool isPrivateFile(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

} // namespace

bool PortalGrantStore::isToken(const std::string& text) {
    if (text.empty() || text.size() > tokenLimit) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t at = 0;
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    while (at < size) {
        utf8proc_int32_t scalar = 0;
        const auto length = utf8proc_iterate(bytes + at, size - at, &scalar);
        if (length <= 0 || scalar < 0x20 || scalar == 0x7f) {
            return false;
        }
        at += length;
    }
    return true;
}

void PortalGrantStore::removeForeign() const {
    takeAway(std::nullopt);
}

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
    // Read as a credential: never through a symlink, never blocking on a FIFO or device, only a
    // regular file of this user. Anything else at the path is not a grant and is taken away.
    const int fd = open(tokenPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) {
            removeForeign();
        }
        return std::nullopt;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !isPrivateFile(info)) {
        close(fd);
        removeForeign();
        return std::nullopt;
    }
    const std::string text = readLine(fd);
    close(fd);
    if (text.empty()) {
        return std::nullopt;
    }
    if (!isToken(text)) {
        // A token the portal can never be sent: without this, every paste would try it again.
        discard(text);
        return std::nullopt;
    }
    return text;
}

bool PortalGrantStore::save(const std::string& token) const {
    if (!isToken(token) || !makeFolders(directory_)) {
        return false;
    }
    const int folder = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return false;
    }
    fchmod(folder, 0700);
    std::string temporary = directory_ + "/." + tokenFileName + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC); // made with mode 0600
    if (fd < 0) {
        close(folder);
        return false;
    }
    const bool written = fchmod(fd, 0600) == 0 && writeAll(fd, token + "\n") && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    bool renamed = written && closed && std::rename(temporary.c_str(), tokenPath().c_str()) == 0;
    if (!renamed && written && closed && (errno == EISDIR || errno == ENOTEMPTY)) {
        // A folder in the token's place: taken away, so that this save and later ones work.
        removeForeign();
        renamed = std::rename(temporary.c_str(), tokenPath().c_str()) == 0;
    }
    if (!renamed) {
        unlink(temporary.c_str());
        close(folder);
        return false;
    }
    // The rename lasts only once the folder's entry is on disk too.
    const bool synced = fsync(folder) == 0;
    close(folder);
    return synced;
}

void PortalGrantStore::discard(const std::string& token) const {
    takeAway(token);
}

void PortalGrantStore::takeAway(const std::optional<std::string>& token) const {
    struct stat found {};
    if (lstat(tokenPath().c_str(), &found) == 0 && S_ISDIR(found.st_mode)) {
        // A folder is no token: it is moved over an empty one of this process's own and
        // removed with what it holds (never following a symlink inside it).
        std::string taken = directory_ + "/." + tokenFileName + ".discard.XXXXXX";
        if (mkdtemp(taken.data()) == nullptr) {
            return;
        }
        std::error_code ignored;
        if (std::rename(tokenPath().c_str(), taken.c_str()) != 0) {
            rmdir(taken.c_str());
            return;
        }
        std::filesystem::remove_all(taken, ignored);
        return;
    }
    // The file is first taken away under a name of this process's own, then looked at: a token
    // saved meanwhile by another process is never the one removed.
    std::string taken = directory_ + "/." + tokenFileName + ".discard.XXXXXX";
    const int placeholder = mkostemp(taken.data(), O_CLOEXEC);
    if (placeholder < 0) {
        return;
    }
    close(placeholder);
    if (std::rename(tokenPath().c_str(), taken.c_str()) != 0) {
        unlink(taken.c_str());
        return;
    }
    const int fd = open(taken.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat info {};
    const bool regular = fd >= 0 && fstat(fd, &info) == 0 && isPrivateFile(info);
    const std::string text = regular ? readLine(fd) : std::string();
    if (fd >= 0) {
        close(fd);
    }
    if (regular && isToken(text) && text != token) {
        // A newer token: back in place, unless an even newer one is there by now.
        if (renameat2(AT_FDCWD, taken.c_str(), AT_FDCWD, tokenPath().c_str(), RENAME_NOREPLACE) ==
            0) {
            return;
        }
    }
    unlink(taken.c_str());
}

} // namespace kestrio
