#pragma once

#include "HelperKeyEvents.h"

namespace kestrio {

/// Key events on X11 through the XTEST extension. A source is a display connection of its own,
/// opened per paste so that a layout change is always seen. The V key is the key that produces
/// "v" in the active layout, or the physical V key when none does; the Command flag becomes the
/// Control modifier. Modifiers the user still holds are released for the chord and pressed
/// again after it, so the application sees Control alone.
class XTestKeyEvents final : public HelperKeyEvents {
public:
    Source createSource(int stateID) override;
    Event createKeyboardEvent(const Source& source, std::uint16_t keyCode, bool keyDown) override;
    void setFlags(const Event& event, std::uint64_t flags) override;
    void post(int tap, const Event& event) override;
};

} // namespace kestrio
