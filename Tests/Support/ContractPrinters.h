#pragma once

#include "HelperMessage.h"

#include <ostream>
#include <string>

namespace kestrio {

// Test failures show messages as their wire text.
inline void PrintTo(const HelperMessage& message, std::ostream* out) {
    const auto bytes = HelperWireFormat::encode(message);
    std::string text(bytes.begin(), bytes.end());
    text.pop_back();
    *out << text;
}

} // namespace kestrio
