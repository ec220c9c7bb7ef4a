#include "BusXPCPlatform.h"

#include "BusClient.h"
#include "BusListener.h"
#include "BusLoop.h"
#include "BusPeer.h"

namespace kestrio {

BusXPCPlatform::BusXPCPlatform()
    : mainLoop_(BusLoop::create()), mainQueue_(mainLoop_->queue("main")),
      work_(std::make_shared<BusWork>()) {}

BusXPCPlatform::~BusXPCPlatform() = default;

std::shared_ptr<XPCConnection>
BusXPCPlatform::createMachService(const std::string& service, std::shared_ptr<DispatchQueue> queue,
                                  std::uint64_t flags) {
    if (flags & listenerFlag) {
        return std::make_shared<BusListener>(mainLoop_, service, work_);
    }
    return std::make_shared<BusClient>(std::move(queue), service);
}

int BusXPCPlatform::runMainLoop() {
    return mainLoop_->run();
}

bool BusXPCPlatform::waitForHandlers(std::chrono::steady_clock::time_point deadline) {
    return work_->waitIdle(deadline);
}

} // namespace kestrio
