#include "FreedesktopTrash.h"

#include "PrivateFolders.h"
#include "WriteAll.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdio.h> // renameat2
#include <sys/stat.h>
#include <unistd.h>

namespace kestrio {

namespace {

std::string systemError(int code) {
    return std::strerror(code);
}

struct Fd {
    int value = -1;
    Fd() = default;
    explicit Fd(int fd) : value(fd) {}
    Fd(Fd&& other) noexcept : value(other.value) { other.value = -1; }
    Fd& operator=(Fd&& other) noexcept {
        std::swap(value, other.value);
        return *this;
    }
    ~Fd() {
        if (value >= 0) {
            close(value);
        }
    }
};

// A folder of a trash, created private if missing and opened without following a link.
int openFolder(int parent, const char* name) {
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string resolved(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                           &std::free);
    return real ? std::string(real.get()) : path;
}

// The device of `path`, or of the nearest folder above it that exists.
dev_t deviceOf(std::string path) {
    struct stat info {};
    while (stat(path.c_str(), &info) != 0 && path != "/") {
        path = parentOf(path);
    }
    return info.st_dev;
}

// The top folder of the file system that holds `folder` (a resolved path): the highest folder
// above it on the same device.
std::string topFolderOf(std::string folder, dev_t device) {
    while (folder != "/") {
        const std::string up = parentOf(folder);
        struct stat info {};
        if (stat(up.c_str(), &info) != 0 || info.st_dev != device) {
            break;
        }
        folder = up;
    }
    return folder;
}

// The item to be trashed: its absolute path, its name, the resolved folder it is in.
struct Item {
    std::string absolute;
    std::string name;
    std::string folder;
    struct stat info {};
};

std::optional<std::string> find(const std::string& path, Item& item) {
    std::error_code ignored;
    item.absolute = std::filesystem::absolute(path, ignored).lexically_normal().string();
    while (item.absolute.size() > 1 && item.absolute.back() == '/') {
        item.absolute.pop_back();
    }
    item.name = item.absolute.substr(item.absolute.rfind('/') + 1);
    if (item.name.empty() || item.name == "." || item.name == "..") {
        return systemError(EINVAL);
    }
    if (lstat(item.absolute.c_str(), &item.info) != 0) {
        return systemError(errno);
    }
    item.folder = resolved(parentOf(item.absolute));
    return std::nullopt;
}

// Where an item goes: the home trash, or the per-volume trash of the top folder of its file
// system, by one of the specification's two layouts.
struct Place {
    enum class Kind { home, sharedTrash, ownTrash };
    Kind kind = Kind::home;
    std::string top; // the file system's top folder, for the per-volume kinds
};

std::string uid() {
    return std::to_string(geteuid());
}

// Whether `top`/.Trash is an administrator's shared trash: a real folder with the sticky bit.
bool hasSharedTrash(const std::string& top) {
    struct stat info {};
    return lstat((top + "/.Trash").c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           (info.st_mode & S_ISVTX) != 0;
}

// Whether `path` can hold the trash's entries: missing (and so to be made), or a real folder of
// this user that lets entries be made in it. Nothing is followed and nothing is made.
std::optional<std::string> usableFolder(const std::string& path, bool* missing = nullptr) {
    struct stat info {};
    if (missing != nullptr) {
        *missing = false;
    }
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            if (missing != nullptr) {
                *missing = true;
            }
            return std::nullopt;
        }
        return "The trash folder " + path + " cannot be used (" + systemError(errno) +
               "), so the app cannot be moved to the trash.";
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        return "The trash folder " + path +
               " is not a folder of yours, so the app cannot be moved to the trash.";
    }
    if (faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return "The trash folder " + path + " does not let the app be moved into it (" +
               systemError(errno) + ").";
    }
    return std::nullopt;
}

// Whether the folders that are missing on the way to `path` can be made: the nearest one that
// exists lets entries be made in it.
std::optional<std::string> canBeMade(const std::string& path) {
    std::string existing = parentOf(path);
    struct stat info {};
    while (lstat(existing.c_str(), &info) != 0 && existing != "/") {
        existing = parentOf(existing);
    }
    if (stat(existing.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        faccessat(AT_FDCWD, existing.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return "The trash folder " + path + " cannot be made in " + existing +
               ", so the app cannot be moved to the trash.";
    }
    return std::nullopt;
}

// Whether the trash folder `trash` can take an item now: it and its info/ and files/ folders
// are each usable, and what is missing of them can be made.
std::optional<std::string> usableTrash(const std::string& trash) {
    bool missing = false;
    if (auto unusable = usableFolder(trash, &missing)) {
        return unusable;
    }
    if (missing) {
        return canBeMade(trash);
    }
    for (const char* name : {"/info", "/files"}) {
        if (auto unusable = usableFolder(trash + name)) {
            return unusable;
        }
    }
    return std::nullopt;
}

// Where `item` would go, or why it cannot go anywhere; nothing is created. Every folder the
// move needs is checked here, so that a move that is refused is refused before anything changes.
std::optional<std::string> placeFor(const Item& item, const std::string& dataHome, Place& place) {
    if (access(item.folder.c_str(), W_OK) != 0) {
        return systemError(errno); // the folder the item is in does not let it be moved out
    }
    if (deviceOf(dataHome + "/Trash/files") == item.info.st_dev) {
        place = {Place::Kind::home, {}};
        return usableTrash(dataHome + "/Trash");
    }
    const std::string top = topFolderOf(item.folder, item.info.st_dev);
    const std::string shared = top + "/.Trash/" + uid();
    if (hasSharedTrash(top) && access((top + "/.Trash").c_str(), W_OK | X_OK) == 0 &&
        !usableTrash(shared)) {
        place = {Place::Kind::sharedTrash, top};
        return std::nullopt;
    }
    const std::string own = top + "/.Trash-" + uid();
    bool missing = false;
    if (auto unusable = usableFolder(own, &missing)) {
        return unusable;
    }
    if (missing && access(top.c_str(), W_OK | X_OK) != 0) {
        return "The app is on another file system, whose top folder " + top +
               " has no trash folder of yours and does not let one be made, so the app cannot "
               "be moved to the trash.";
    }
    if (auto unusable = usableTrash(own)) {
        return unusable;
    }
    place = {Place::Kind::ownTrash, top};
    return std::nullopt;
}

// The trash folder of `place`, made where it has to be, opened without following links.
Fd openTrash(const Place& place, const std::string& dataHome) {
    if (place.kind == Place::Kind::home) {
        makePrivateFolders(dataHome);
        Fd data{open(dataHome.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        return Fd{data.value < 0 ? -1 : openFolder(data.value, "Trash")};
    }
    Fd top{open(place.top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (top.value < 0) {
        return Fd{};
    }
    if (place.kind == Place::Kind::sharedTrash) {
        Fd shared{openat(top.value, ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        struct stat info {};
        if (shared.value < 0 || fstat(shared.value, &info) != 0 || (info.st_mode & S_ISVTX) == 0) {
            return Fd{};
        }
        return Fd{openFolder(shared.value, uid().c_str())};
    }
    Fd own{openFolder(top.value, (".Trash-" + uid()).c_str())};
    struct stat info {};
    if (own.value >= 0 && (fstat(own.value, &info) != 0 || info.st_uid != geteuid())) {
        errno = EPERM;
        return Fd{};
    }
    return own;
}

} // namespace

std::string FreedesktopTrash::escapedPath(const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::optional<std::string> FreedesktopTrash::checkItem(const std::string& path) {
    Item item;
    Place place;
    if (auto missing = find(path, item)) {
        return missing;
    }
    return placeFor(item, dataHome_, place);
}

std::optional<std::string> FreedesktopTrash::trashItem(const std::string& path) {
    Item item;
    Place place;
    if (auto missing = find(path, item)) {
        return missing;
    }
    if (auto nowhere = placeFor(item, dataHome_, place)) {
        return nowhere;
    }
    const Fd trash = openTrash(place, dataHome_);
    if (trash.value < 0) {
        return systemError(errno);
    }
    Fd info{openFolder(trash.value, "info")};
    Fd files{info.value >= 0 ? openFolder(trash.value, "files") : -1};
    if (info.value < 0 || files.value < 0) {
        return systemError(errno);
    }
    struct stat filesInfo {};
    if (fstat(files.value, &filesInfo) != 0) {
        return systemError(errno);
    }
    if (filesInfo.st_dev != item.info.st_dev) {
        return systemError(EXDEV); // moving would mean copying: refused
    }

    // Claim a name by creating its .trashinfo exclusively; a name already taken gets a number.
    std::string chosen;
    int infoFile = -1;
    for (int attempt = 1; attempt < 10000 && infoFile < 0; ++attempt) {
        chosen = attempt == 1 ? item.name : item.name + "." + std::to_string(attempt);
        const std::string infoName = chosen + ".trashinfo";
        struct stat existing {};
        if (fstatat(files.value, chosen.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            continue;
        }
        infoFile = openat(info.value, infoName.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (infoFile < 0 && errno != EEXIST) {
            return systemError(errno);
        }
    }
    if (infoFile < 0) {
        return systemError(EEXIST);
    }
    // In a file system's own trash the path is written relative to its top folder, so that it
    // stays right wherever the file system is mounted next.
    std::string recorded = item.absolute;
    if (place.kind != Place::Kind::home) {
        recorded =
            (item.folder + "/" + item.name).substr(place.top == "/" ? 1 : place.top.size() + 1);
    }
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string text =
        "[Trash Info]\nPath=" + escapedPath(recorded) + "\nDeletionDate=" + date + "\n";
    int writeError = writeAll(infoFile, text);
    if (writeError == 0 && fsync(infoFile) != 0) {
        writeError = errno;
    }
    close(infoFile);
    const std::string infoName = chosen + ".trashinfo";
    if (writeError != 0) {
        unlinkat(info.value, infoName.c_str(), 0);
        return systemError(writeError);
    }
    if (renameat2(AT_FDCWD, item.absolute.c_str(), files.value, chosen.c_str(), RENAME_NOREPLACE) !=
        0) {
        const int renameError = errno;
        unlinkat(info.value, infoName.c_str(), 0);
        return systemError(renameError);
    }
    return std::nullopt;
}

} // namespace kestrio
