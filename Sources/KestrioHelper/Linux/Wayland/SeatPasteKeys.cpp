#include "SeatPasteKeys.h"

#include "PasteKeymap.h"
#include "SeatKeymap.h"
#include "WaylandConnection.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <wayland-client.h>

namespace kestrio {

// The connection, its registry and the reader of the first seat's keymap.
struct SeatPasteKeys::Link {
    std::shared_ptr<WaylandConnection> connection;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr; // owned by `seatKeymap`
    SeatKeymap seatKeymap;

    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
        if (registry != nullptr) {
            wl_registry_destroy(registry);
        }
    }
};

namespace {

using Clock = std::chrono::steady_clock;
using Trip = WaylandConnection::Trip;

// Binds the first seat; runs on the connection's reading thread, so that the seat's first events
// reach its reader.
void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t version) {
    auto& link = *static_cast<SeatPasteKeys::Link*>(data);
    if (link.seat == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
        link.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface,
                                                           std::min<std::uint32_t>(version, 5)));
        link.seatKeymap.attach(link.seat);
    }
}
void globalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registryListener{global, globalRemove};

std::shared_ptr<const PasteKeymap> fallbackKeymap() {
    static const auto fallback = []() -> std::shared_ptr<const PasteKeymap> {
        auto keymap = PasteKeymap::fallback();
        return keymap ? std::make_shared<const PasteKeymap>(std::move(*keymap)) : nullptr;
    }();
    return fallback;
}

} // namespace

std::shared_ptr<const SeatPasteKeys> SeatPasteKeys::open(Clock::time_point deadline) {
    const auto address = WaylandConnection::address();
    const auto* socket = std::get_if<WaylandConnection::Socket>(&address);
    if (socket == nullptr) {
        return nullptr;
    }
    auto made = WaylandConnection::connect(*socket, deadline);
    auto* connected = std::get_if<std::shared_ptr<WaylandConnection>>(&made);
    if (connected == nullptr) {
        return nullptr;
    }
    auto link = std::make_shared<Link>();
    link->connection = std::move(*connected);
    WaylandConnection& connection = *link->connection;
    {
        std::lock_guard requests(connection.requests());
        link->registry = wl_display_get_registry(connection.display());
        wl_registry_add_listener(link->registry, &registryListener, link.get());
    }
    if (!connection.startReading(link)) {
        return nullptr;
    }
    // The first trip lists the globals (the seat is bound as it is listed); the second takes the
    // seat's keyboard, whose keymap the compositor sends at once; the third brings it. A keymap
    // later than the deadline is read all the same, and the fallback's keys serve until then.
    if (connection.roundTrip(deadline) != Trip::answered || link->seat == nullptr) {
        connection.stop();
        return nullptr;
    }
    if (connection.roundTrip(deadline) == Trip::answered) {
        connection.roundTrip(deadline);
    }
    // Fallback keys are compiled now, not at the first keystroke.
    fallbackKeymap();
    return std::shared_ptr<const SeatPasteKeys>(new SeatPasteKeys(std::move(link)));
}

SeatPasteKeys::SeatPasteKeys(std::shared_ptr<Link> link) : link_(std::move(link)) {}

SeatPasteKeys::~SeatPasteKeys() {
    // The link closes when its reading thread is done with it.
    link_->connection->stop();
}

std::optional<PasteKeys> SeatPasteKeys::keys() const {
    auto keymap = link_->seatKeymap.user();
    if (!keymap) {
        keymap = fallbackKeymap();
    }
    if (!keymap) {
        return std::nullopt;
    }
    return PasteKeys{keymap->controlKey, keymap->vKey, keymap->shiftKey, keymap->insertKey};
}

std::optional<bool> SeatPasteKeys::compositorAnswers(Clock::time_point deadline) const {
    return link_->connection->roundTrip(deadline) == Trip::answered;
}

bool SeatPasteKeys::hasUserKeymap() const {
    return link_->seatKeymap.user() != nullptr;
}

} // namespace kestrio
