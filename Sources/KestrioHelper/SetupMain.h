#pragma once

// The entry of the setup module (Contents/Frameworks/libKestrioHelperSetup.so).
extern "C" {

/// Runs setup mode and ends the process; never returns.
[[noreturn]] void kestrio_run_setup();
}
