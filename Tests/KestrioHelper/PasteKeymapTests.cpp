#include "Linux/Wayland/PasteKeymap.h"

#include <gtest/gtest.h>
#include <memory>
#include <xkbcommon/xkbcommon.h>

namespace kestrio {
namespace {

// The keymap as a client of the compositor reads it: its two keys are Control and "v", and the
// mask sent with the chord is Control's and nothing else.
TEST(PasteKeymap, ReadsBackAsControlAndV) {
    const auto keymap = PasteKeymap::make();
    ASSERT_TRUE(keymap);
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
        xkb_context_new(XKB_CONTEXT_NO_FLAGS), &xkb_context_unref);
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> read(
        xkb_keymap_new_from_string(context.get(), keymap->text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                   XKB_KEYMAP_COMPILE_NO_FLAGS),
        &xkb_keymap_unref);
    ASSERT_TRUE(read);
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(read.get()),
                                                                 &xkb_state_unref);
    // The protocol's key codes are the keymap's minus 8.
    EXPECT_EQ(xkb_state_key_get_one_sym(state.get(), keymap->controlKey + 8), XKB_KEY_Control_L);
    EXPECT_EQ(xkb_state_key_get_one_sym(state.get(), keymap->vKey + 8), XKB_KEY_v);

    xkb_state_update_mask(state.get(), keymap->controlMask, 0, 0, 0, 0, 0);
    for (xkb_mod_index_t i = 0; i < xkb_keymap_num_mods(read.get()); ++i) {
        const std::string name = xkb_keymap_mod_get_name(read.get(), i);
        EXPECT_EQ(xkb_state_mod_index_is_active(state.get(), i, XKB_STATE_MODS_EFFECTIVE) > 0,
                  name == XKB_MOD_NAME_CTRL)
            << name;
    }
    // Pressing its Control key gives the same Control as the mask.
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> pressed(xkb_state_new(read.get()),
                                                                   &xkb_state_unref);
    xkb_state_update_key(pressed.get(), keymap->controlKey + 8, XKB_KEY_DOWN);
    EXPECT_EQ(xkb_state_serialize_mods(pressed.get(), XKB_STATE_MODS_DEPRESSED),
              keymap->controlMask);
}

} // namespace
} // namespace kestrio
