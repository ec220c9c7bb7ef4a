#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrio {

/// Why a request was declined, when the answering side has a reason its own client can explain;
/// the wire answer has no room for one, so it travels beside it (other peers ignore it). The
/// callback notes it on the thread it runs on; whoever sends the reply on that thread takes it.
struct HelperDeclineNote {
    HelperDeclineNote() = delete;

    /// The focused application has no paste chord: nothing was typed.
    static constexpr std::string_view noPasteChord = "no-paste-chord";
    /// The user's keymap has no keys for the focused application's chord (no "v" in any group,
    /// no Control): nothing was typed.
    static constexpr std::string_view noPasteKeys = "no-paste-keys";

    /// Notes `reason` for the reply being made on this thread.
    static void note(std::string_view reason);
    /// The reason noted on this thread since the last take, if any; forgets it.
    static std::optional<std::string> take();
};

} // namespace kestrio
