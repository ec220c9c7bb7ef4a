#pragma once

#include <map>
#include <optional>
#include <string>

namespace kestrio {

/// Where the desktop's grant of keyboard access is kept between processes: the restore token of
/// the last RemoteDesktop portal session, one line in a file of the user's own (folder 0700,
/// file 0600). It is read as a credential: only a regular file of this user that neither group
/// nor others may read or write, opened without following a symlink or waiting on a FIFO, holding
/// UTF-8 text without control characters; anything else at its path (a folder included, with
/// what it holds) is removed, and a save finds the path free. Desktops may hand out a new token at
/// each start or the same one again; either is simply stored.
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

    /// Whether `text` can be a restore token: 1 to 4096 bytes of UTF-8 without control characters.
    static bool isToken(const std::string& text);

    /// The stored token, or none when there is none (or it cannot be read); what is there but
    /// cannot be a token is removed.
    std::optional<std::string> load() const;

    /// Replaces the stored token at once: a new file in the folder, then a rename over the old
    /// one, so a reader sees the old token or the new one and never a part; the folder is
    /// synced after the rename. False on failure.
    bool save(const std::string& token) const;

    /// Removes the stored token when it is still `token` (a newer one saved meanwhile by another
    /// process stays): the file is renamed away first and only then read, so no token saved in
    /// between is removed.
    void discard(const std::string& token) const;

private:
    void removeForeign() const;
    /// Removes what is at the token's path unless, once renamed away, it turns out to be a token
    /// file of this user holding another token than `token` (saved meanwhile): that goes back.
    void takeAway(const std::optional<std::string>& token) const;

    std::string directory_;
};

} // namespace kestrio
