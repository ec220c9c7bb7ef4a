#include "BusXPCPlatform.h"

#include "BusClient.h"
#include "BusListener.h"

namespace kestrio {

BusXPCPlatform::BusXPCPlatform() : mainQueue_(mainLoop_.queue("main")) {}

BusXPCPlatform::~BusXPCPlatform() = default;

std::shared_ptr<XPCConnection>
BusXPCPlatform::createMachService(const std::string& service, std::shared_ptr<DispatchQueue> queue,
                                  std::uint64_t flags) {
    if (flags & listenerFlag) {
        return std::make_shared<BusListener>(mainLoop_, service);
    }
    return std::make_shared<BusClient>(std::move(queue), service);
}

} // namespace kestrio
