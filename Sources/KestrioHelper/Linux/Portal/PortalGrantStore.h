#pragma once

#include <map>
#include <optional>
#include <string>

namespace kestrio {

/// Where the desktop's grant of keyboard access is kept between processes: the restore token of
/// the last RemoteDesktop portal session, one line in a file of the user's own (folder 0700,
/// file 0600). A token is good for one restore; each start hands out the next one.
class PortalGrantStore {
public:
    /// The store in `directory`, which is made when the first token is saved.
    explicit PortalGrantStore(std::string directory);

    /// "$XDG_STATE_HOME/kestrio-helper" when XDG_STATE_HOME is an absolute path, else
    /// "$HOME/.local/state/kestrio-helper" (the home from the password database when HOME is not
    /// an absolute path).
    static std::string defaultDirectory(const std::map<std::string, std::string>& environment);

    const std::string& directory() const { return directory_; }
    std::string tokenPath() const;

    /// The stored token, or none when there is none (or it cannot be read).
    std::optional<std::string> load() const;

    /// Replaces the stored token at once: a new file in the folder, then a rename over the old
    /// one, so a reader sees the old token or the new one and never a part. False on failure.
    bool save(const std::string& token) const;

    /// Removes the stored token when it is still `token` (a newer one saved meanwhile by another
    /// process stays).
    void discard(const std::string& token) const;

private:
    std::string directory_;
};

} // namespace kestrio
