#pragma once

#include "HelperSetupServices.h"

namespace kestrio {

/// Setup's diagnostic lines on the process's standard error.
class StandardErrorWriter final : public HelperStandardError {
public:
    void write(const std::string& text) override;
};

} // namespace kestrio
