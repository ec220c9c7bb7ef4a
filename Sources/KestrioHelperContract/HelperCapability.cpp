#include "HelperCapability.h"

namespace kestrio {

std::optional<HelperCapability> HelperCapability::fromRawValue(std::string_view rawValue) {
    for (Case candidate : allCases) {
        if (HelperCapability(candidate).rawValue() == rawValue) {
            return HelperCapability(candidate);
        }
    }
    return std::nullopt;
}

std::string_view HelperCapability::rawValue() const {
    switch (value_) {
    case paste:
        return "paste";
    }
    return {};
}

} // namespace kestrio
