#pragma once

// The C entry point of the Qt alert plugin, loaded only by setup mode.
extern "C" {

/// Starts the toolkit on its platform (X11, Wayland, ...). Returns 1 once it has started; where
/// no platform can start, the process ends with status 1.
int kestrio_start_alerts();

/// Shows a modal alert and returns 1000 + the index of the pressed button, or 0 when it was
/// dismissed (Escape, or the window closed). `style` 0 is a warning, 1 informational.
/// `returnButton` is the button that the Return key presses.
long kestrio_run_alert(const char* title, const char* body, int style, const char* const* buttons,
                       int count, int returnButton);
}
