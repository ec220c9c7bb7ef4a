#pragma once

// The entry of the setup module (Contents/Frameworks/libKestrioHelperSetup.so).
namespace kestrio {
class HelperInputWay;
}

extern "C" {

/// Runs setup mode and ends the process; never returns. `input` is the session's way in, whose
/// trust state and trust request setup uses.
[[noreturn]] void kestrio_run_setup(kestrio::HelperInputWay* input);
}
