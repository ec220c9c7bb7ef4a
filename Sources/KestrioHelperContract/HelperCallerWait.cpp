#include "HelperCallerWait.h"

namespace kestrio {

namespace {

thread_local HelperCallerWait::Check current;

} // namespace

HelperCallerWait::Scope::Scope(Check check) : previous_(std::move(current)) {
    current = std::move(check);
}

HelperCallerWait::Scope::~Scope() {
    current = std::move(previous_);
}

bool HelperCallerWait::stillWaits() noexcept {
    if (!current) {
        return true;
    }
    try {
        return current();
    } catch (...) {
        return true;
    }
}

} // namespace kestrio
