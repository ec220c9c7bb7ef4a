#pragma once

// The entry of the setup module (Contents/Frameworks/libKestrioHelperSetup.so).
namespace kestrio {
class SessionInput;
}

extern "C" {

/// Runs setup mode and ends the process; never returns. `input` is the session's way in, whose
/// trust state and trust request setup uses, and whose kind its dialogs speak of.
[[noreturn]] void kestrio_run_setup(kestrio::SessionInput* input);
}
