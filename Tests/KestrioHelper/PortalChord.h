#pragma once

#include <string>
#include <vector>

namespace kestrio {

/// The paste chord as the scripted portal logs it: keysyms, Control_L around v.
inline const std::vector<std::string> portalChord = {
    "NotifyKeyboardKeysym 0xffe3 1", "NotifyKeyboardKeysym 0x76 1", "NotifyKeyboardKeysym 0x76 0",
    "NotifyKeyboardKeysym 0xffe3 0"};

} // namespace kestrio
