#pragma once

#include "HelperSetupServices.h"

#include <string>

namespace kestrio {

/// Opens addresses and folders with xdg-open, run directly with the one argument (never through
/// a shell); whatever it does is not waited for.
class XdgOpener final : public HelperWorkspace {
public:
    void openURL(const std::string& url) override;
    void revealFolder(const std::string& path) override;
};

} // namespace kestrio
