// The user's own keyboard for the paste tests: a long-lived virtual keyboard with a complete
// keymap compiled from layout names (`UserKeyboard LAYOUTS [VARIANTS]`, e.g. `ru,us`), or read from
// a file (`UserKeyboard /PATH`). Prints
// "ready" once the compositor has it; then for each line "type TEXT" on standard input it types
// the text, each character with the key, layout and level that make it in the keymap, and prints
// "typed" once the compositor has taken the keys. "switch N" makes a second keyboard with another
// keymap and presses Shift on the two in turn N times, so that the keyboard in use (and with it
// the keymap every client is sent) changes 2N times; "switched" once the compositor has it all.
// "keymap" gives the keyboard its keymap again ("keymap" once the compositor has it).
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace {

struct Globals {
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t) {
    auto& g = *static_cast<Globals*>(data);
    if (g.seat == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
        g.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        g.manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}
void globalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registryListener{global, globalRemove};

// The code points of UTF-8 text.
std::u32string decode(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const int length = byte < 0x80 ? 1 : byte < 0xe0 ? 2 : byte < 0xf0 ? 3 : 4;
        char32_t point = length == 1 ? byte : byte & (0xff >> (length + 1));
        for (int k = 1; k < length && i + k < text.size(); ++k) {
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        }
        out.push_back(point);
        i += length;
    }
    return out;
}

struct Stroke {
    xkb_keycode_t key = 0;
    xkb_layout_index_t layout = 0;
    xkb_mod_mask_t mods = 0;
};

bool find(xkb_keymap* keymap, xkb_keysym_t sym, Stroke& stroke) {
    for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts(keymap); ++layout) {
        for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap);
             key <= xkb_keymap_max_keycode(keymap); ++key) {
            for (xkb_level_index_t level = 0; level < 2; ++level) {
                const xkb_keysym_t* syms = nullptr;
                if (xkb_keymap_key_get_syms_by_level(keymap, key, layout, level, &syms) != 1 ||
                    syms[0] != sym) {
                    continue;
                }
                xkb_mod_mask_t masks[4];
                if (xkb_keymap_key_get_mods_for_level(keymap, key, layout, level, masks, 4) > 0) {
                    stroke = {key, layout, masks[0]};
                    return true;
                }
            }
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: UserKeyboard LAYOUTS [VARIANTS] | UserKeyboard /KEYMAP-FILE\n");
        return 2;
    }
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    xkb_keymap* keymap = nullptr;
    if (argv[1][0] == '/') {
        // A keymap of the test's own, in a file.
        if (FILE* file = std::fopen(argv[1], "r")) {
            keymap = xkb_keymap_new_from_file(context, file, XKB_KEYMAP_FORMAT_TEXT_V1,
                                              XKB_KEYMAP_COMPILE_NO_FLAGS);
            std::fclose(file);
        }
    } else {
        const xkb_rule_names names{nullptr, nullptr, argv[1], argc > 2 ? argv[2] : nullptr,
                                   nullptr};
        keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
    wl_display* display = wl_display_connect(nullptr);
    if (keymap == nullptr || display == nullptr) {
        std::fprintf(stderr, "UserKeyboard: no keymap or no compositor\n");
        return 1;
    }
    Globals g;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &g);
    wl_display_roundtrip(display);
    if (g.seat == nullptr || g.manager == nullptr) {
        std::fprintf(stderr, "UserKeyboard: no virtual keyboard here\n");
        return 1;
    }
    zwp_virtual_keyboard_v1* keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(g.manager, g.seat);
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    const std::size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("user-keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != static_cast<ssize_t>(size)) {
        return 1;
    }
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(size));
    wl_display_roundtrip(display);
    std::printf("ready\n");
    std::fflush(stdout);

    std::uint32_t time = 0;
    std::string line;
    zwp_virtual_keyboard_v1* other = nullptr;
    while (std::getline(std::cin, line)) {
        if (line.rfind("switch ", 0) == 0) {
            if (other == nullptr) {
                other = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(g.manager, g.seat);
                const xkb_rule_names otherNames{nullptr, nullptr, "fr", nullptr, nullptr};
                xkb_keymap* otherKeymap =
                    xkb_keymap_new_from_names(context, &otherNames, XKB_KEYMAP_COMPILE_NO_FLAGS);
                char* otherText = xkb_keymap_get_as_string(otherKeymap, XKB_KEYMAP_FORMAT_TEXT_V1);
                const std::size_t otherSize = std::strlen(otherText) + 1;
                const int otherFd = memfd_create("other-keymap", MFD_CLOEXEC);
                if (otherFd < 0 ||
                    write(otherFd, otherText, otherSize) != static_cast<ssize_t>(otherSize)) {
                    return 1;
                }
                zwp_virtual_keyboard_v1_keymap(other, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, otherFd,
                                               static_cast<std::uint32_t>(otherSize));
                close(otherFd);
                std::free(otherText);
                xkb_keymap_unref(otherKeymap);
            }
            const int count = std::atoi(line.c_str() + 7);
            const std::uint32_t shift = 50 - 8; // LFSH
            for (int i = 0; i < count; ++i) {
                for (zwp_virtual_keyboard_v1* board : {other, keyboard}) {
                    zwp_virtual_keyboard_v1_key(board, time += 1, shift,
                                                WL_KEYBOARD_KEY_STATE_PRESSED);
                    zwp_virtual_keyboard_v1_key(board, time += 1, shift,
                                                WL_KEYBOARD_KEY_STATE_RELEASED);
                }
                if (i % 64 == 63) {
                    wl_display_roundtrip(display);
                }
            }
            wl_display_roundtrip(display);
            std::printf("switched\n");
            std::fflush(stdout);
            continue;
        }
        if (line == "keymap") {
            // As a keyboard with settings of its own gets its keymap back after the compositor
            // reset every keyboard's.
            zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                           static_cast<std::uint32_t>(size));
            wl_display_roundtrip(display);
            std::printf("keymap\n");
            std::fflush(stdout);
            continue;
        }
        if (line.rfind("type ", 0) != 0) {
            continue;
        }
        for (const char32_t point : decode(line.substr(5))) {
            Stroke stroke;
            if (!find(keymap, xkb_utf32_to_keysym(point), stroke)) {
                std::printf("untypable U+%04X\n", static_cast<unsigned>(point));
                continue;
            }
            const std::uint32_t key = stroke.key - 8;
            zwp_virtual_keyboard_v1_modifiers(keyboard, stroke.mods, 0, 0, stroke.layout);
            zwp_virtual_keyboard_v1_key(keyboard, time += 10, key, WL_KEYBOARD_KEY_STATE_PRESSED);
            zwp_virtual_keyboard_v1_key(keyboard, time += 10, key, WL_KEYBOARD_KEY_STATE_RELEASED);
            zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, 0, stroke.layout);
        }
        wl_display_roundtrip(display);
        std::printf("typed\n");
        std::fflush(stdout);
    }
    if (other != nullptr) {
        zwp_virtual_keyboard_v1_destroy(other);
    }
    zwp_virtual_keyboard_v1_destroy(keyboard);
    zwp_virtual_keyboard_manager_v1_destroy(g.manager);
    wl_seat_destroy(g.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    close(fd);
    std::free(text);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return 0;
}
