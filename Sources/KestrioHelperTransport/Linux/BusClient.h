#pragma once

#include "BusLoop.h"
#include "XPCPlatform.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>

namespace kestrio {

/// A client connection: a bus connection of its own, served by its own thread, that calls the
/// service's name and checks that whoever answers runs as this process's own user.
class BusClient final : public XPCConnection {
public:
    BusClient(std::shared_ptr<DispatchQueue> queue, const std::string& service);
    ~BusClient() override;

    int setPeerCodeSigningRequirement(const std::string&) override;
    void setEventHandler(EventHandler handler) override;
    void resume() override;
    void cancel() override;
    void sendMessage(const XPCDictionary&) override {}
    void sendMessageWithReply(const XPCDictionary& message, std::shared_ptr<DispatchQueue> replies,
                              EventHandler handler) override;

private:
    struct Pending {
        BusClient* client;
        std::uint64_t id;
        sd_bus_slot* slot = nullptr;
        std::shared_ptr<DispatchQueue> replies;
        EventHandler handler;
    };

    void connect();
    void send(const XPCDictionary& dictionary, const std::shared_ptr<DispatchQueue>& replies,
              const EventHandler& handler);
    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*);
    void receive(std::uint64_t id, sd_bus_message* reply);
    bool isTrusted(const char* sender);
    static int onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*);
    static int onDisconnected(sd_bus_message*, void* userdata, sd_bus_error*);
    void emit(XPCEvent event);
    void failPending();
    void close();

    std::shared_ptr<DispatchQueue> queue_;
    const std::string busName_, path_, interface_;
    BusLoop loop_;
    std::thread thread_;
    std::atomic<bool> closed_ = false;
    std::atomic<bool> requirementAttached_ = false;
    std::mutex handlerMutex_;
    EventHandler handler_;

    // Loop thread only.
    sd_bus* bus_ = nullptr;
    sd_bus_slot* ownerSlot_ = nullptr;
    sd_bus_slot* disconnectSlot_ = nullptr;
    std::uint64_t nextId_ = 0;
    std::map<std::uint64_t, std::unique_ptr<Pending>> pending_;
    std::map<std::string, bool> owners_;
};

} // namespace kestrio
