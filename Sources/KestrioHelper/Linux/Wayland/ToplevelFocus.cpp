/*
 * Follows which toplevel window is focused from a foreign toplevel manager's events. Each
 * announced handle gets a record in a `std::list`, and that record's address is the handle's
 * listener data. App ID and state events only fill pending fields; `done` applies them, gives each
 * fresh activation a rising number, and recomputes `focused_` as the activated record with the
 * highest number. `closed` removes a record and `finished` stops following, and every shared
 * member is guarded by `mutex_` so that `focused` answers any thread.
 */
#include "ToplevelFocus.h"

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <algorithm>
#include <wayland-client.h>

namespace kestrio {

struct ToplevelFocus::Events {
    static void toplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                         zwlr_foreign_toplevel_handle_v1* handle) {
        auto& follower = *static_cast<ToplevelFocus*>(data);
        std::lock_guard lock(follower.mutex_);
        // A list element keeps its address while others are added and removed, which the handle's
        // listener data relies on.
        auto& added = follower.toplevels_.emplace_back();
        added.owner = &follower;
        added.handle = handle;
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handleListener, &added);
    }
    static void finished(void* data, zwlr_foreign_toplevel_manager_v1*) {
        static_cast<ToplevelFocus*>(data)->finished();
    }

    static void title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
    static void appId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* id) {
        auto& toplevel = *static_cast<Toplevel*>(data);
        std::lock_guard lock(toplevel.owner->mutex_);
        // A null app ID is stored as empty, which `focused` reports as none.
        toplevel.pendingAppId = id != nullptr ? id : "";
    }
    static void outputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void outputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        auto& toplevel = *static_cast<Toplevel*>(data);
        // The array's size is in bytes; 8 bytes hold two 32-bit states, and only the activated one
        // matters here.
        const auto* first = static_cast<const std::uint32_t*>(states->data);
        const auto* last = first + states->size / sizeof(std::uint32_t);
        std::lock_guard lock(toplevel.owner->mutex_);
        toplevel.pendingActivated =
            std::find(first, last, ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) != last;
    }
    static void done(void* data, zwlr_foreign_toplevel_handle_v1*) {
        auto& toplevel = *static_cast<Toplevel*>(data);
        toplevel.owner->applied(toplevel);
    }
    static void closed(void* data, zwlr_foreign_toplevel_handle_v1*) {
        auto& toplevel = *static_cast<Toplevel*>(data);
        toplevel.owner->closed(toplevel);
    }
    static void parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

    static constexpr zwlr_foreign_toplevel_manager_v1_listener managerListener{toplevel, finished};
    static constexpr zwlr_foreign_toplevel_handle_v1_listener handleListener{
        title, appId, outputEnter, outputLeave, state, done, closed, parent};
};

ToplevelFocus::~ToplevelFocus() {
    // The manager is destroyed here only if `finished` has not already destroyed it.
    for (auto& toplevel : toplevels_) {
        zwlr_foreign_toplevel_handle_v1_destroy(toplevel.handle);
    }
    if (manager_ != nullptr) {
        zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    }
}

void ToplevelFocus::attach(zwlr_foreign_toplevel_manager_v1* manager) {
    manager_ = manager;
    {
        std::lock_guard lock(mutex_);
        following_ = true;
    }
    zwlr_foreign_toplevel_manager_v1_add_listener(manager, &Events::managerListener, this);
}

std::optional<FocusedApplication> ToplevelFocus::focused() const {
    std::lock_guard lock(mutex_);
    if (!following_ || focused_ == nullptr || focused_->appId.empty()) {
        return std::nullopt;
    }
    return FocusedApplication{{focused_->appId}};
}

// The caller holds `mutex_`.
const ToplevelFocus::Toplevel* ToplevelFocus::lastActivated() const {
    const Toplevel* found = nullptr;
    for (const auto& toplevel : toplevels_) {
        // For example, A activated gets 1 and B then gets 2; while both are activated B has the
        // focus, and once B is no longer activated A has it again.
        if (toplevel.activated && (found == nullptr || toplevel.activatedAt > found->activatedAt)) {
            found = &toplevel;
        }
    }
    return found;
}

void ToplevelFocus::applied(Toplevel& toplevel) {
    std::lock_guard lock(mutex_);
    toplevel.appId = toplevel.pendingAppId;
    // Only a change from not activated to activated takes a new number, so a `done` that repeats
    // the activated state does not reorder the toplevels.
    if (toplevel.pendingActivated && !toplevel.activated) {
        toplevel.activatedAt = ++activations_;
    }
    toplevel.activated = toplevel.pendingActivated;
    focused_ = lastActivated();
}

void ToplevelFocus::closed(Toplevel& toplevel) {
    // The record is removed and `focused_`, which may point into it, is recomputed under one lock,
    // so no reader sees a dangling pointer; `toplevel` must not be used afterwards.
    zwlr_foreign_toplevel_handle_v1_destroy(toplevel.handle);
    std::lock_guard lock(mutex_);
    toplevels_.remove_if([&](const Toplevel& known) { return &known == &toplevel; });
    focused_ = lastActivated();
}

void ToplevelFocus::finished() {
    // The compositor sends nothing more, and destroys its end: the focus is unknown from now on.
    zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    manager_ = nullptr;
    std::lock_guard lock(mutex_);
    // With `following_` false, `focused` returns none even though the records remain.
    following_ = false;
    focused_ = nullptr;
}

} // namespace kestrio
