#include "TerminalAlerts.h"

#include "HelperVisibleText.h"
#include "WriteAll.h"

#include <cerrno>
#include <unistd.h>

namespace kestrio {

bool TerminalAlerts::readLine(std::string& line) {
    line.clear();
    char c = 0;
    while (true) {
        const ssize_t n = read(input_, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return !line.empty();
        }
        if (c == '\n') {
            return true;
        }
        line += c;
    }
}

long TerminalAlerts::runModal(const HelperAlert& alert) {
    std::string text = "\n" + HelperVisibleText::lines(alert.title) + "\n\n" +
                       HelperVisibleText::lines(alert.body) + "\n\n";
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        text +=
            "  " + std::to_string(i + 1) + ". " + HelperVisibleText::lines(alert.buttons[i]) + "\n";
    }
    (void)writeAll(output_, text);
    const bool hasDefault = alert.returnButton < alert.buttons.size();
    const std::string prompt =
        "Choose 1-" + std::to_string(alert.buttons.size()) +
        (hasDefault ? " [" + std::to_string(alert.returnButton + 1) + "]" : std::string()) + ": ";
    std::string line;
    while (true) {
        (void)writeAll(output_, prompt);
        if (!readLine(line)) {
            (void)writeAll(output_, "\n");
            return 0; // end of input: dismissed
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() && hasDefault) {
            return HelperAlert::firstButtonReturn + static_cast<long>(alert.returnButton);
        }
        if (line.size() <= 3 && !line.empty() &&
            line.find_first_not_of("0123456789") == std::string::npos) {
            const std::size_t number = std::stoul(line);
            if (number >= 1 && number <= alert.buttons.size()) {
                return HelperAlert::firstButtonReturn + static_cast<long>(number - 1);
            }
        }
    }
}

} // namespace kestrio
