#pragma once

#include "HelperInputWay.h"

#include <chrono>

namespace kestrio::testing {

// The paste's keystroke as the session's choice of chord makes it: the way in is told the chord
// right after the source is made.
class TellingTheChord final : public HelperKeyEvents {
public:
    TellingTheChord(HelperInputWay& way, PasteChord chord) : way_(way), chord_(chord) {}
    Source createSource(int stateID) override {
        auto source = way_.createSource(stateID);
        if (source) {
            way_.usePasteChord(source, chord_);
        }
        return source;
    }
    Event createKeyboardEvent(const Source& source, std::uint16_t keyCode, bool down) override {
        return way_.createKeyboardEvent(source, keyCode, down);
    }
    void setFlags(const Event& event, std::uint64_t flags) override { way_.setFlags(event, flags); }
    void post(int tap, const Event& event) override { way_.post(tap, event); }
    void postNoLaterThan(const Source& source,
                         std::chrono::steady_clock::time_point until) override {
        way_.postNoLaterThan(source, until);
    }
    bool delivered(const Source& source) override { return way_.delivered(source); }

private:
    HelperInputWay& way_;
    PasteChord chord_;
};

} // namespace kestrio::testing
