#include "PasteKeymap.h"

#include <cstdlib>
#include <memory>
#include <xkbcommon/xkbcommon.h>

namespace kestrio {

namespace {

constexpr std::uint32_t evdevOffset = 8;

using Context = std::unique_ptr<xkb_context, decltype(&xkb_context_unref)>;
using Keymap = std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)>;
using State = std::unique_ptr<xkb_state, decltype(&xkb_state_unref)>;

Context context(xkb_context_flags flags) {
    return Context(
        xkb_context_new(static_cast<xkb_context_flags>(flags | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)),
        &xkb_context_unref);
}

// A key whose press alone sets the modifier (Control, Shift) and nothing else, as the keymap's
// modifier map has it.
xkb_keycode_t modifierKey(xkb_keymap* keymap, xkb_mod_mask_t modifier) {
    const xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= last; ++key) {
        State state(xkb_state_new(keymap), &xkb_state_unref);
        if (!state) {
            return XKB_KEYCODE_INVALID;
        }
        xkb_state_update_key(state.get(), key, XKB_KEY_DOWN);
        if (xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED) == modifier) {
            return key;
        }
    }
    return XKB_KEYCODE_INVALID;
}

bool makes(xkb_keymap* keymap, xkb_keycode_t key, xkb_layout_index_t layout, xkb_keysym_t sym) {
    if (layout >= xkb_keymap_num_layouts_for_key(keymap, key)) {
        return false;
    }
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap, key, layout, 0, &syms);
    for (int i = 0; i < count; ++i) {
        if (syms[i] == sym) {
            return true;
        }
    }
    return false;
}

// The keys of the other chords, where the keymap has them: a key that sets Shift alone, and a
// key that makes Insert at its first level in the layout of "v" (else in the first layout).
void addShiftInsert(xkb_keymap* keymap, PasteKeymap& found) {
    const xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    if (shiftIndex != XKB_MOD_INVALID && shiftIndex < 32) {
        const xkb_mod_mask_t shift = 1u << shiftIndex;
        if (const xkb_keycode_t key = modifierKey(keymap, shift); key != XKB_KEYCODE_INVALID) {
            found.shiftKey = key - evdevOffset;
            found.shiftMask = shift;
        }
    }
    const xkb_keycode_t first = xkb_keymap_min_keycode(keymap);
    const xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
    for (const xkb_layout_index_t layout : {found.layout, xkb_layout_index_t{0}}) {
        for (xkb_keycode_t key = first; key <= last && found.insertKey == 0; ++key) {
            if (makes(keymap, key, layout, XKB_KEY_Insert)) {
                found.insertKey = key - evdevOffset;
            }
        }
    }
}

std::optional<PasteKeymap> check(xkb_keymap* keymap, std::string text) {
    const xkb_mod_index_t controlIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
    if (controlIndex == XKB_MOD_INVALID || controlIndex >= 32) {
        return std::nullopt;
    }
    const xkb_mod_mask_t control = 1u << controlIndex;
    const xkb_keycode_t controlCode = modifierKey(keymap, control);
    if (controlCode == XKB_KEYCODE_INVALID) {
        return std::nullopt;
    }
    State held(xkb_state_new(keymap), &xkb_state_unref);
    if (!held) {
        return std::nullopt;
    }
    // Searched as GTK 3 searches it: the highest key code is never looked at.
    const xkb_keycode_t first = xkb_keymap_min_keycode(keymap);
    const xkb_keycode_t end = xkb_keymap_max_keycode(keymap);
    for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts(keymap); ++layout) {
        xkb_state_update_mask(held.get(), control, 0, 0, 0, 0, layout);
        for (xkb_keycode_t key = first; key < end; ++key) {
            // With Control held the key must still be at its first level: Control chose nothing,
            // so a toolkit sees Control+v and not some other level's symbol.
            if (key != controlCode && makes(keymap, key, layout, XKB_KEY_v) &&
                xkb_state_key_get_layout(held.get(), key) == layout &&
                xkb_state_key_get_level(held.get(), key, layout) == 0) {
                PasteKeymap found{std::move(text), controlCode - evdevOffset, key - evdevOffset,
                                  layout, control};
                addShiftInsert(keymap, found);
                return found;
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<PasteKeymap> PasteKeymap::fromText(std::string_view text) {
    while (!text.empty() && text.back() == '\0') {
        text.remove_suffix(1);
    }
    // A keymap as compositors send it is complete: nothing is included from the system's files.
    auto compiling = context(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    if (!compiling || text.empty()) {
        return std::nullopt;
    }
    Keymap keymap(xkb_keymap_new_from_buffer(compiling.get(), text.data(), text.size(),
                                             XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS),
                  &xkb_keymap_unref);
    if (!keymap) {
        return std::nullopt;
    }
    return check(keymap.get(), std::string(text));
}

std::optional<PasteKeymap> PasteKeymap::fromNames(const Names& names) {
    auto compiling = context(XKB_CONTEXT_NO_FLAGS);
    if (!compiling) {
        return std::nullopt;
    }
    const auto orNull = [](const std::string& name) {
        return name.empty() ? nullptr : name.c_str();
    };
    const xkb_rule_names rules{orNull(names.rules), orNull(names.model), orNull(names.layout),
                               orNull(names.variant), orNull(names.options)};
    Keymap keymap(xkb_keymap_new_from_names(compiling.get(), &rules, XKB_KEYMAP_COMPILE_NO_FLAGS),
                  &xkb_keymap_unref);
    if (!keymap) {
        return std::nullopt;
    }
    std::unique_ptr<char, decltype(&std::free)> text(
        xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1), &std::free);
    if (!text) {
        return std::nullopt;
    }
    return check(keymap.get(), text.get());
}

std::optional<PasteKeymap> PasteKeymap::fallback(const Names& session) {
    if (auto named = fromNames(session)) {
        return named;
    }
    return fromNames({.layout = "us"});
}

std::optional<PasteKeymap> PasteKeymap::fallback() {
    static const auto keymap = []() -> std::optional<PasteKeymap> {
        const auto variable = [](const char* name) {
            const char* value = std::getenv(name);
            return std::string(value != nullptr ? value : "");
        };
        return fallback({variable("XKB_DEFAULT_RULES"), variable("XKB_DEFAULT_MODEL"),
                         variable("XKB_DEFAULT_LAYOUT"), variable("XKB_DEFAULT_VARIANT"),
                         variable("XKB_DEFAULT_OPTIONS")});
    }();
    return keymap;
}

} // namespace kestrio
