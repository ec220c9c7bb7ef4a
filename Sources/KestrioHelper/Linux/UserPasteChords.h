#pragma once

#include "PasteChordTable.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>

namespace kestrio {

/// The user's own table of paste chords, the file `kestrio-helper/paste-chords` under
/// `$XDG_CONFIG_HOME` (else `~/.config`). Looked at with one `lstat` at each call and read again
/// when it changed. A file that is not a regular file owned by the user (a link, a pipe, another
/// user's file) or that is over 64 KiB is ignored, as is one that cannot be read; each line it
/// cannot read, and each file it ignores, is reported once. Nothing here ever stops the helper.
class UserPasteChords {
public:
    static constexpr std::size_t sizeLimit = 64 * 1024;

    /// `path` empty means the path from the environment, looked up at the first call; `report`
    /// takes one line for the user (standard error, without it).
    explicit UserPasteChords(std::string path = {},
                             std::function<void(const std::string&)> report = {});

    /// The table the file holds now; an empty one when there is none to be read.
    std::shared_ptr<const PasteChordTable> table();

    /// Where the file is looked for: `$XDG_CONFIG_HOME` when absolute, else `$HOME/.config`, else
    /// the password database's home.
    static std::string pathFromEnvironment();

private:
    // What identifies one version of the file: a change to it changes one of these.
    struct Version {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long modified = 0;
        long long changed = 0;
        mode_t mode = 0;
        uid_t owner = 0;
        std::string path;

        bool operator==(const Version&) const = default;
    };

    std::shared_ptr<const PasteChordTable> read(const std::string& path);
    void reportOnce(const std::string& key, const std::string& line);

    std::string path_;
    std::function<void(const std::string&)> report_;
    std::mutex mutex_;
    std::optional<Version> version_;
    std::shared_ptr<const PasteChordTable> table_;
    std::set<std::string> reported_;
};

} // namespace kestrio
