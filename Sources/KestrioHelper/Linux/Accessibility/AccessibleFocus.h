#pragma once

#include "PasteChord.h"

#include <chrono>
#include <memory>
#include <optional>

namespace kestrio {

/// The widget that has the keyboard focus, as the session's accessibility bus (AT-SPI) tells it:
/// whether it is a terminal (its accessible role; VTE terminals such as GNOME Terminal, Console
/// and Ptyxis say so), and the name of its application.
///
/// Toolkits send a `StateChanged` "focused" event on the accessibility bus each time a widget
/// gains or loses the keyboard focus (a window losing the focus takes it from its widget). One
/// connection of its own, on a thread of its own, follows those events and asks the newly
/// focused widget's role (and its application's name) as it gains the focus; when it connects,
/// it asks each application once for a widget that has the focus (the Collection interface, where
/// the toolkit offers it). A question is answered from what was followed once a round trip has
/// brought in the events sent before it: to the application of the widget known to have the
/// focus (is it still focused? if not, the question waits for the event that says where the
/// focus went), else to the bus. The role of a widget that just gained the focus is awaited too;
/// the question's bound ends every wait.
///
/// The connection is made at the first question; that question waits up to Timing::first, every
/// later one up to Timing::question. No question waits longer, whatever the bus or the
/// applications do.
class AccessibleFocus {
public:
    struct Timing {
        /// The first question: connecting, and asking the applications once.
        std::chrono::milliseconds first{50};
        /// Every later question.
        std::chrono::milliseconds question{5};
        /// Each call the connection makes.
        std::chrono::milliseconds call{1000};
    };

    AccessibleFocus();
    explicit AccessibleFocus(Timing timing);
    ~AccessibleFocus();
    AccessibleFocus(const AccessibleFocus&) = delete;
    AccessibleFocus& operator=(const AccessibleFocus&) = delete;

    /// The focused widget's application when the widget is a terminal (its identifiers: the
    /// application's accessible name, when it has one); none when it is not a terminal, no
    /// widget is known to have the focus, or nothing could be told within the bound.
    std::optional<FocusedApplication> focusedApplication();

    struct Tracker;

private:
    std::shared_ptr<Tracker> tracker_;
};

} // namespace kestrio
