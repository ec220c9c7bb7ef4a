#pragma once

#include "HelperSetupOutcome.h"

#include <ostream>

namespace kestrio {

// Test failures show outcomes by their text form.
inline void PrintTo(const HelperSetupOutcome& outcome, std::ostream* out) {
    *out << outcome.text();
}

inline void PrintTo(const HelperStep& step, std::ostream* out) {
    *out << "next: " << (step.next ? step.next->text() : "none") << ", effects:";
    for (HelperEffect effect : step.effects) {
        *out << ' ' << static_cast<int>(effect);
    }
}

} // namespace kestrio
