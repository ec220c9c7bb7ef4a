#pragma once

#include "HelperSetupServices.h"

#include <string>

namespace kestrio {

/// Alerts as plain text on a terminal: the title, the body, then the buttons numbered from 1,
/// and a prompt that names the default button in brackets. A number and Return presses that
/// button, Return alone the default one (the button Return presses in a window's alert); anything
/// else asks again; the end of input dismisses the alert. Control characters in the texts are
/// shown escaped, never sent to the terminal.
class TerminalAlerts final : public HelperAlerts {
public:
    TerminalAlerts(int input, int output) : input_(input), output_(output) {}
    long runModal(const HelperAlert& alert) override;

private:
    bool readLine(std::string& line);
    int input_;
    int output_;
};

} // namespace kestrio
