#include "FreedesktopTrash.h"

#include "WriteAll.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <stdio.h> // renameat2
#include <sys/stat.h>
#include <unistd.h>

namespace kestrio {

namespace {

std::string systemError(int code) {
    return std::strerror(code);
}

// A folder of the trash, created private if missing and opened without following a link.
int openFolder(int parent, const char* name) {
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct Fd {
    int value = -1;
    ~Fd() {
        if (value >= 0) {
            close(value);
        }
    }
};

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

std::optional<std::string> FreedesktopTrash::trashItem(const std::string& path) {
    std::error_code ignored;
    std::string absolute = std::filesystem::absolute(path, ignored).lexically_normal().string();
    while (absolute.size() > 1 && absolute.back() == '/') {
        absolute.pop_back();
    }
    const std::string name = absolute.substr(absolute.rfind('/') + 1);
    struct stat item {};
    if (name.empty() || lstat(absolute.c_str(), &item) != 0) {
        return systemError(name.empty() ? EINVAL : errno);
    }

    std::filesystem::create_directories(dataHome_, ignored);
    Fd data{open(dataHome_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (data.value < 0) {
        return systemError(errno);
    }
    Fd trash{openFolder(data.value, "Trash")};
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
    if (filesInfo.st_dev != item.st_dev) {
        return systemError(EXDEV); // moving would mean copying: refused
    }

    // Claim a name by creating its .trashinfo exclusively; a name already taken gets a number.
    std::string chosen;
    int infoFile = -1;
    for (int attempt = 1; attempt < 10000 && infoFile < 0; ++attempt) {
        chosen = attempt == 1 ? name : name + "." + std::to_string(attempt);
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
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string text =
        "[Trash Info]\nPath=" + escapedPath(absolute) + "\nDeletionDate=" + date + "\n";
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
    if (renameat2(AT_FDCWD, absolute.c_str(), files.value, chosen.c_str(), RENAME_NOREPLACE) != 0) {
        const int renameError = errno;
        unlinkat(info.value, infoName.c_str(), 0);
        return systemError(renameError);
    }
    return std::nullopt;
}

} // namespace kestrio
