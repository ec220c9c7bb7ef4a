// A small native Wayland window for the paste tests: an xdg-shell toplevel that writes every key
// event it receives as a line: "press|release KEYCODE KEYSYM MODIFIERS", the keysym decoded
// through the keymap the compositor sent, the modifiers as the names of those in effect joined
// with "+" (or "none"). Prints "mapped" once its surface is shown, "ready" when it has keyboard
// focus.
#include "xdg-shell-client-protocol.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace {

struct Window {
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* shell = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_surface* surface = nullptr;
    wl_buffer* buffer = nullptr;
    bool mapped = false;
    bool ready = false;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Keyboard.
void keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
    auto& w = *static_cast<Window*>(data);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        close(fd);
        return;
    }
    void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (text == MAP_FAILED) {
        return;
    }
    xkb_keymap* next =
        xkb_keymap_new_from_string(w.context, static_cast<const char*>(text),
                                   XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    munmap(text, size);
    if (next == nullptr) {
        say("keymap unreadable");
        return;
    }
    xkb_state_unref(w.state);
    xkb_keymap_unref(w.keymap);
    w.keymap = next;
    w.state = xkb_state_new(next);
}
void enter(void* data, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {
    auto& w = *static_cast<Window*>(data);
    if (!w.ready) {
        w.ready = true;
        say("ready");
    }
}
void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void key(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t code,
         std::uint32_t pressed) {
    auto& w = *static_cast<Window*>(data);
    if (w.state == nullptr) {
        say("key without keymap");
        return;
    }
    const xkb_keycode_t keycode = code + 8;
    char name[64] = "none";
    xkb_keysym_get_name(xkb_state_key_get_one_sym(w.state, keycode), name, sizeof name);
    std::string modifiers;
    for (xkb_mod_index_t i = 0; i < xkb_keymap_num_mods(w.keymap); ++i) {
        if (xkb_state_mod_index_is_active(w.state, i, XKB_STATE_MODS_EFFECTIVE) > 0) {
            modifiers +=
                (modifiers.empty() ? "" : "+") + std::string(xkb_keymap_mod_get_name(w.keymap, i));
        }
    }
    say(std::string(pressed == WL_KEYBOARD_KEY_STATE_PRESSED ? "press " : "release ") +
        std::to_string(keycode) + " " + name + " " + (modifiers.empty() ? "none" : modifiers));
}
void modifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed,
               std::uint32_t latched, std::uint32_t locked, std::uint32_t group) {
    auto& w = *static_cast<Window*>(data);
    if (w.state != nullptr) {
        xkb_state_update_mask(w.state, depressed, latched, locked, 0, 0, group);
    }
}
void repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener keyboardListener{keymap, enter, leave, key, modifiers, repeat};

// Seat: the keyboard comes and goes with the seat's capability.
void capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
    auto& w = *static_cast<Window*>(data);
    const bool has = (caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
    if (has && w.keyboard == nullptr) {
        w.keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(w.keyboard, &keyboardListener, &w);
    } else if (!has && w.keyboard != nullptr) {
        wl_keyboard_destroy(w.keyboard);
        w.keyboard = nullptr;
    }
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener seatListener{capabilities, seatName};

// Shell.
void ping(void*, xdg_wm_base* shell, std::uint32_t serial) {
    xdg_wm_base_pong(shell, serial);
}
const xdg_wm_base_listener shellListener{ping};

void configure(void* data, xdg_surface* surface, std::uint32_t serial) {
    auto& w = *static_cast<Window*>(data);
    xdg_surface_ack_configure(surface, serial);
    wl_surface_attach(w.surface, w.buffer, 0, 0);
    wl_surface_damage(w.surface, 0, 0, 200, 100);
    wl_surface_commit(w.surface);
    w.mapped = true;
}
const xdg_surface_listener surfaceListener{configure};

void toplevelConfigure(void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) {}
void toplevelClose(void*, xdg_toplevel*) {}
void bounds(void*, xdg_toplevel*, std::int32_t, std::int32_t) {}
void capabilitiesOfShell(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener toplevelListener{toplevelConfigure, toplevelClose, bounds,
                                             capabilitiesOfShell};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t version) {
    auto& w = *static_cast<Window*>(data);
    if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
        w.compositor = static_cast<wl_compositor*>(
            wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
        w.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        w.shell =
            static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(w.shell, &shellListener, &w);
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && w.seat == nullptr) {
        w.seat = static_cast<wl_seat*>(
            wl_registry_bind(registry, name, &wl_seat_interface, version < 4 ? version : 4));
        wl_seat_add_listener(w.seat, &seatListener, &w);
    }
}
void globalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registryListener{global, globalRemove};

wl_buffer* whiteBuffer(wl_shm* shm, int width, int height) {
    const int stride = width * 4;
    const int size = stride * height;
    const int fd = memfd_create("window", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) != 0) {
        return nullptr;
    }
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    std::memset(pixels, 0xff, size);
    munmap(pixels, size);
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
    wl_buffer* buffer =
        wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

} // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        return 1;
    }
    Window w;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &w);
    wl_display_roundtrip(display);
    if (w.compositor == nullptr || w.shm == nullptr || w.shell == nullptr || w.seat == nullptr) {
        return 1;
    }
    w.buffer = whiteBuffer(w.shm, 200, 100);
    w.surface = wl_compositor_create_surface(w.compositor);
    xdg_surface* surface = xdg_wm_base_get_xdg_surface(w.shell, w.surface);
    xdg_surface_add_listener(surface, &surfaceListener, &w);
    xdg_toplevel* toplevel = xdg_surface_get_toplevel(surface);
    xdg_toplevel_add_listener(toplevel, &toplevelListener, &w);
    xdg_toplevel_set_title(toplevel, "keys");
    xdg_toplevel_set_app_id(toplevel, "kestrio-key-window");
    wl_surface_commit(w.surface);
    while (!w.mapped && wl_display_dispatch(display) >= 0) {
    }
    wl_display_roundtrip(display);
    say("mapped");
    while (wl_display_dispatch(display) >= 0) {
    }
    return 0;
}
