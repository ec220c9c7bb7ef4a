#include "PasteKeymap.h"

#include <cstdlib>
#include <memory>
#include <xkbcommon/xkbcommon.h>

namespace kestrio {

namespace {

// Complete in itself: nothing is included from the system's keyboard data.
constexpr char source[] = R"(xkb_keymap {
    xkb_keycodes "kestrio" {
        minimum = 8;
        maximum = 255;
        <LCTL> = 37;
        <AB04> = 55;
    };
    xkb_types "kestrio" {
        type "ONE_LEVEL" {
            modifiers = none;
            level_name[Level1] = "Any";
        };
    };
    xkb_compatibility "kestrio" {
        interpret Control_L {
            action = SetMods(modifiers = Control);
        };
    };
    xkb_symbols "kestrio" {
        key <LCTL> { [ Control_L ] };
        key <AB04> { [ v ] };
        modifier_map Control { <LCTL> };
    };
};
)";

constexpr std::uint32_t evdevOffset = 8;

} // namespace

std::optional<PasteKeymap> PasteKeymap::make() {
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
        xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES |
                                                       XKB_CONTEXT_NO_ENVIRONMENT_NAMES)),
        &xkb_context_unref);
    if (!context) {
        return std::nullopt;
    }
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_keymap_new_from_string(context.get(), source, XKB_KEYMAP_FORMAT_TEXT_V1,
                                   XKB_KEYMAP_COMPILE_NO_FLAGS),
        &xkb_keymap_unref);
    if (!keymap) {
        return std::nullopt;
    }
    const xkb_keycode_t control = xkb_keymap_key_by_name(keymap.get(), "LCTL");
    const xkb_keycode_t v = xkb_keymap_key_by_name(keymap.get(), "AB04");
    const xkb_mod_index_t controlIndex = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL);
    std::unique_ptr<char, decltype(&std::free)> text(
        xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1), &std::free);
    if (control == XKB_KEYCODE_INVALID || v == XKB_KEYCODE_INVALID ||
        controlIndex == XKB_MOD_INVALID || !text) {
        return std::nullopt;
    }
    return PasteKeymap{text.get(), control - evdevOffset, v - evdevOffset, 1u << controlIndex};
}

} // namespace kestrio
