#pragma once

// A file system of its own for one test: a small tmpfs mounted on a folder and detached when the
// test ends. Mounting needs root (or a namespace that grants it); where it is refused, tests
// skip.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mount.h>

namespace kestrio::testing {

class Tmpfs {
public:
    /// Mounts a tmpfs on `folder`, made if missing; `error()` says why when it could not.
    explicit Tmpfs(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder);
        if (mount("kestrio-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m") != 0) {
            error_ = std::strerror(errno);
        }
    }
    ~Tmpfs() {
        if (error_.empty()) {
            umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    /// Empty when mounted.
    const std::string& error() const { return error_; }

private:
    std::filesystem::path folder_;
    std::string error_;
};

} // namespace kestrio::testing
