#include "UserPasteChords.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrio {

namespace {

long long nanoseconds(const timespec& time) {
    return static_cast<long long>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

const auto empty = std::make_shared<const PasteChordTable>();

} // namespace

UserPasteChords::UserPasteChords(std::string path, std::function<void(const std::string&)> report)
    : path_(std::move(path)), report_(std::move(report)), table_(empty) {
    if (!report_) {
        report_ = [](const std::string& line) {
            std::fprintf(stderr, "KestrioHelper: %s\n", line.c_str());
        };
    }
}

std::string UserPasteChords::pathFromEnvironment() {
    std::string base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        base = std::string(home) + "/.config";
    } else if (const passwd* entry = getpwuid(getuid());
               entry != nullptr && entry->pw_dir != nullptr) {
        base = std::string(entry->pw_dir) + "/.config";
    } else {
        return {};
    }
    return base + "/kestrio-helper/paste-chords";
}

std::shared_ptr<const PasteChordTable> UserPasteChords::table() {
    std::lock_guard lock(mutex_);
    if (path_.empty()) {
        path_ = pathFromEnvironment(); // the helper's environment is the one it was started with
    }
    const std::string& path = path_;
    struct stat status {};
    if (path.empty() || lstat(path.c_str(), &status) != 0) {
        version_.reset(); // no file (yet): the default table, and a new file is read
        table_ = empty;
        return table_;
    }
    const Version now{status.st_dev,
                      status.st_ino,
                      status.st_size,
                      nanoseconds(status.st_mtim),
                      nanoseconds(status.st_ctim),
                      status.st_mode,
                      status.st_uid,
                      path};
    if (version_ == now) {
        return table_;
    }
    version_ = now;
    if (!S_ISREG(status.st_mode)) {
        // Not even opened: opening a pipe releases a writer that waits for a reader, and opening
        // a device may act on it.
        const std::string line =
            path + " is ignored: it is " +
            (S_ISLNK(status.st_mode) ? "a symbolic link" : "not a regular file");
        reportOnce(line, line);
        table_ = empty;
        return table_;
    }
    table_ = read(path);
    return table_;
}

std::shared_ptr<const PasteChordTable> UserPasteChords::read(const std::string& path) {
    // Never follows a link, never waits on a pipe or device put there since it was looked at.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const std::string line =
            path + " is ignored: it cannot be opened (" +
            (errno == ELOOP ? std::string("a symbolic link") : std::to_string(errno)) + ")";
        reportOnce(line, line);
        return empty;
    }
    struct stat status {};
    std::string text;
    bool usable = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                  status.st_uid == geteuid() && status.st_size >= 0 &&
                  static_cast<std::size_t>(status.st_size) <= sizeLimit;
    if (usable) {
        // A byte more than the limit tells a file that grew since it was looked at.
        text.resize(sizeLimit + 1);
        std::size_t got = 0;
        while (got < text.size()) {
            const auto n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                usable = n == 0;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        usable = usable && got <= sizeLimit;
    }
    close(fd);
    if (!usable) {
        const std::string line =
            path + " is ignored: it is not a readable regular file of this user of at most " +
            std::to_string(sizeLimit / 1024) + " KiB";
        reportOnce(line, line);
        return empty;
    }
    auto parsed = PasteChordTable::parse(text);
    for (const auto& line : parsed.skipped) {
        // A line is told by its text: its number moves as lines are added above it.
        reportOnce("skipped " + line.text,
                   path + ":" + std::to_string(line.number) + ": skipped \"" + line.text +
                       "\" (APPLICATION = ctrl+v, ctrl+shift+v, shift+insert or none)");
    }
    return std::make_shared<const PasteChordTable>(std::move(parsed.table));
}

void UserPasteChords::reportOnce(const std::string& key, const std::string& line) {
    if (reported_.insert(key).second) {
        try {
            report_(line);
        } catch (...) {
            // A report that cannot be made changes nothing.
        }
    }
}

} // namespace kestrio
