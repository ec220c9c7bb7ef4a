#include "Linux/Wayland/PasteKeymap.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <xkbcommon/xkbcommon.h>

namespace kestrio {
namespace {

using Keymap = std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)>;
using State = std::unique_ptr<xkb_state, decltype(&xkb_state_unref)>;

Keymap compile(const std::string& text) {
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
        xkb_context_new(XKB_CONTEXT_NO_FLAGS), &xkb_context_unref);
    return Keymap(xkb_keymap_new_from_string(context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS),
                  &xkb_keymap_unref);
}

// What a client of the compositor reads from the keymap and the chord's keys: Control pressed
// sets Control alone, and "v" with Control held and the layout sent is "v".
void expectTypesControlV(const PasteKeymap& keymap) {
    const auto read = compile(keymap.text);
    ASSERT_TRUE(read);
    State pressed(xkb_state_new(read.get()), &xkb_state_unref);
    xkb_state_update_key(pressed.get(), keymap.controlKey + 8, XKB_KEY_DOWN);
    EXPECT_EQ(xkb_state_serialize_mods(pressed.get(), XKB_STATE_MODS_DEPRESSED),
              keymap.controlMask);
    const auto control = xkb_keymap_mod_get_index(read.get(), XKB_MOD_NAME_CTRL);
    EXPECT_EQ(keymap.controlMask, 1u << control);

    State sent(xkb_state_new(read.get()), &xkb_state_unref);
    xkb_state_update_mask(sent.get(), keymap.controlMask, 0, 0, 0, 0, keymap.layout);
    EXPECT_EQ(xkb_state_key_get_one_sym(sent.get(), keymap.vKey + 8), XKB_KEY_v);
    EXPECT_EQ(xkb_state_mod_index_is_active(sent.get(), control, XKB_STATE_MODS_EFFECTIVE), 1);
    // GTK 3 never looks at the highest key code.
    EXPECT_LT(keymap.vKey + 8, xkb_keymap_max_keycode(read.get()));
}

TEST(PasteKeymap, FindsTheChordsKeysInTheUsersLayout) {
    struct Case {
        PasteKeymap::Names names;
        std::uint32_t controlKey, vKey, layout;
    };
    // Key codes as a virtual keyboard sends them: LCTL 29, RCTL 97, CAPS 58, AB04 47, AB09 52.
    const std::vector<Case> cases = {
        {{.layout = "us"}, 29, 47, 0},
        {{.layout = "de"}, 29, 47, 0},
        {{.layout = "us", .variant = "dvorak"}, 29, 52, 0},
        {{.layout = "fr"}, 29, 47, 0},
        // "v" only in the second layout: that layout is sent with the chord.
        {{.layout = "ru,us"}, 29, 47, 1},
        // Control found through the modifier map, whatever its key is called.
        {{.layout = "us", .options = "ctrl:lctrl_meta"}, 97, 47, 0},
        {{.layout = "us", .options = "ctrl:swapcaps"}, 58, 47, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.layout + " " + c.names.variant + " " + c.names.options);
        const auto keymap = PasteKeymap::fromNames(c.names);
        ASSERT_TRUE(keymap);
        EXPECT_EQ(keymap->controlKey, c.controlKey);
        EXPECT_EQ(keymap->vKey, c.vKey);
        EXPECT_EQ(keymap->layout, c.layout);
        expectTypesControlV(*keymap);
        // The text as a compositor sends it back, with its NUL, reads the same and is kept as is.
        const auto sent = PasteKeymap::fromText(keymap->text + '\0');
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, *keymap);
    }
}

// The keymap with one key for Control and one for "v" that the helper once gave its keyboard:
// libxkbcommon takes the range of key codes from the keys defined, so "v" is the highest.
std::string twoKeys(const std::string& extra) {
    return R"(xkb_keymap {
    xkb_keycodes "k" { minimum = 8; maximum = 255; <LCTL> = 37; <AB04> = 55; )" +
           extra + R"( };
    xkb_types "k" { type "ONE_LEVEL" { modifiers = none; level_name[Level1] = "Any"; }; };
    xkb_compatibility "k" { interpret Control_L { action = SetMods(modifiers = Control); }; };
    xkb_symbols "k" {
        key <LCTL> { [ Control_L ] };
        key <AB04> { [ v ] };
        modifier_map Control { <LCTL> };
    };
};
)";
}

TEST(PasteKeymap, FindsShiftAndInsertForTheOtherChords) {
    struct Case {
        PasteKeymap::Names names;
        std::uint32_t shiftKey, insertKey;
    };
    // LFSH 42, RTSH 54, INS 110.
    const std::vector<Case> cases = {
        {{.layout = "us"}, 42, 110},
        {{.layout = "ru,us"}, 42, 110},
        {{.layout = "us", .variant = "dvorak"}, 42, 110},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.layout + " " + c.names.variant);
        const auto keymap = PasteKeymap::fromNames(c.names);
        ASSERT_TRUE(keymap);
        EXPECT_EQ(keymap->shiftKey, c.shiftKey);
        EXPECT_EQ(keymap->insertKey, c.insertKey);
        const auto read = compile(keymap->text);
        ASSERT_TRUE(read);
        State pressed(xkb_state_new(read.get()), &xkb_state_unref);
        xkb_state_update_key(pressed.get(), keymap->shiftKey + 8, XKB_KEY_DOWN);
        EXPECT_EQ(xkb_state_serialize_mods(pressed.get(), XKB_STATE_MODS_DEPRESSED),
                  keymap->shiftMask);
        EXPECT_EQ(keymap->shiftMask,
                  1u << xkb_keymap_mod_get_index(read.get(), XKB_MOD_NAME_SHIFT));
        State plain(xkb_state_new(read.get()), &xkb_state_unref);
        EXPECT_EQ(xkb_state_key_get_one_sym(plain.get(), keymap->insertKey + 8), XKB_KEY_Insert);
    }
    // A keymap of Control and "v" alone still types Control+V; it has no keys for the others.
    const auto bare = PasteKeymap::fromText(twoKeys("<AB05> = 56;"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->shiftKey, 0u);
    EXPECT_EQ(bare->insertKey, 0u);
}

TEST(PasteKeymap, RefusesWhatAToolkitCannotTypeTheChordWith) {
    // GTK 3 never finds "v" at the highest key code; one key above it is enough.
    EXPECT_FALSE(PasteKeymap::fromText(twoKeys("")));
    const auto above = PasteKeymap::fromText(twoKeys("<AB05> = 56;"));
    ASSERT_TRUE(above);
    EXPECT_EQ(above->vKey, 47u);

    // No key sets Control: a Control_L key without its modifier map entry does nothing.
    auto withoutControl = twoKeys("<AB05> = 56;");
    withoutControl.replace(withoutControl.find("modifier_map Control { <LCTL> };"),
                           std::string("modifier_map Control { <LCTL> };").size(), "");
    withoutControl.replace(withoutControl.find("action = SetMods(modifiers = Control);"),
                           std::string("action = SetMods(modifiers = Control);").size(), "");
    EXPECT_FALSE(PasteKeymap::fromText(withoutControl));

    // No "v" at the first level of any layout (a Russian layout alone), and what is no keymap.
    EXPECT_FALSE(PasteKeymap::fromNames({.layout = "ru"}));
    EXPECT_FALSE(PasteKeymap::fromText("xkb_keymap { garbage"));
    EXPECT_FALSE(PasteKeymap::fromText(""));
}

TEST(PasteKeymap, TheFallbackFollowsTheSessionsNamesElseUs) {
    // Compiled once per process: only the first call's environment counts, so this test owns it.
    setenv("XKB_DEFAULT_LAYOUT", "us", 1);
    setenv("XKB_DEFAULT_VARIANT", "dvorak", 1);
    const auto keymap = PasteKeymap::fallback();
    unsetenv("XKB_DEFAULT_LAYOUT");
    unsetenv("XKB_DEFAULT_VARIANT");
    ASSERT_TRUE(keymap);
    EXPECT_EQ(keymap->vKey, 52u);
    expectTypesControlV(*keymap);

    // Names whose keymap has no "v" (or does not compile) give way to `us`.
    for (const auto& names : {PasteKeymap::Names{.layout = "ru"},
                              PasteKeymap::Names{.layout = "no-such-layout-anywhere"}}) {
        const auto us = PasteKeymap::fallback(names);
        ASSERT_TRUE(us) << names.layout;
        EXPECT_EQ(*us, *PasteKeymap::fromNames({.layout = "us"}));
    }
}

} // namespace
} // namespace kestrio
