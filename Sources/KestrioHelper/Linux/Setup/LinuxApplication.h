#pragma once

#include "HelperSetupServices.h"

namespace kestrio {

/// Setup mode's application on Linux: there is no dock or menu bar to leave.
class LinuxApplication final : public HelperApplication {
public:
    void becomeAccessoryAndActivate() override {}
};

} // namespace kestrio
