#include "SessionInput.h"

#include "HelperDeclineNote.h"

#include <algorithm>

namespace kestrio {

SessionInput::SessionInput(Ways ways, std::chrono::milliseconds bound)
    : ways_(std::move(ways)), bound_(bound) {}

namespace {

using Clock = std::chrono::steady_clock;

// Beyond the compositor's own bound, what making the chosen way in may take (loading its module,
// connecting): a caller that finds the choice being made waits this much longer for it.
constexpr auto makingAllowance = std::chrono::milliseconds(250);

} // namespace

HelperInputWay* SessionInput::way(bool* chord) {
    if (choice_.load() != Choice::undecided) {
        return way_.load();
    }
    // Asking the compositor is bounded. A caller that finds another one choosing (the agent's
    // own start, typically, a moment earlier) waits for as long as that choice may take from
    // when it began, and at least its own bound.
    auto deadline = Clock::now() + bound_;
    if (const auto since = choosingSince_.load(); since != 0) {
        deadline = std::max(deadline,
                            Clock::time_point(Clock::duration(since)) + bound_ + makingAllowance);
    }
    std::unique_lock lock(choosing_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) {
        return nullptr;
    }
    if (choice_.load() != Choice::undecided) {
        return way_.load();
    }
    choosingSince_.store(Clock::now().time_since_epoch().count());
    struct Done {
        std::atomic<Clock::rep>& since;
        ~Done() { since.store(0); }
    } done{choosingSince_};
    // XTest serving while the compositor is away (made once), for this call.
    const auto meanwhile = [&] {
        if (meanwhile_ && chord != nullptr) {
            ++*meanwhileChords_;
            *chord = true;
        }
        way_.store(meanwhile_.get());
        return meanwhile_.get();
    };
    if (meanwhile_ && meanwhileChords_->load() > 0) {
        return meanwhile(); // one of its chords is under way
    }
    auto probe = ways_.compositor ? ways_.compositor() : CompositorProbe{compositor::Absent{}};
    Choice choice = Choice::none;
    if (std::holds_alternative<compositor::Silent>(probe)) {
        return nullptr;
    }
    if (std::holds_alternative<compositor::Away>(probe)) {
        if (!meanwhile_ && ways_.xtest) {
            meanwhile_ = ways_.xtest();
        }
        return meanwhile();
    }
    if (std::holds_alternative<compositor::Absent>(probe) && meanwhile_) {
        chosen_ = std::move(meanwhile_); // the same way in, now the session's for good
        way_.store(chosen_.get());
        choice_.store(Choice::xtest);
        return chosen_.get();
    }
    if (auto* answering = std::get_if<compositor::Answering>(&probe)) {
        if (answering->virtualKeyboard) {
            chosen_ = std::move(answering->virtualKeyboard);
            choice = Choice::virtualKeyboard;
        } else if (chosen_ = ways_.portal ? ways_.portal(answering->keys) : nullptr; chosen_) {
            choice = Choice::portal;
        }
    } else if (chosen_ = ways_.xtest ? ways_.xtest() : nullptr; chosen_) {
        choice = Choice::xtest;
    } else {
        return nullptr; // no session at all yet: asked again at the next call
    }
    way_.store(chosen_.get());
    choice_.store(choice);
    return chosen_.get();
}

HelperKeyEvents::Source SessionInput::createSource(int stateID) {
    bool meanwhile = false;
    auto* chosen = way(&meanwhile);
    auto source = counted(chosen ? chosen->createSource(stateID) : nullptr, meanwhile);
    if (!source) {
        return nullptr;
    }
    // The focus as the way in knows it once its source is made (which may have brought news of
    // it); one chord for the whole paste.
    const auto user = ways_.userChords ? ways_.userChords() : nullptr;
    const auto chord =
        PasteChordTable::choose(chosen->focusedApplication(), user ? *user : PasteChordTable{});
    if (chord == PasteChord::none) {
        HelperDeclineNote::note(HelperDeclineNote::noPasteChord);
        return nullptr; // no keystroke: the paste answers false
    }
    chosen->usePasteChord(source, chord);
    return source;
}

HelperKeyEvents::Source SessionInput::counted(Source source, bool meanwhile) {
    if (!meanwhile) {
        return source;
    }
    // A chord of XTest's serving meanwhile: the way in stays until its source is released. The
    // source handed on is the same object, released with a count.
    auto chords = meanwhileChords_;
    if (!source) {
        --*chords;
        return nullptr;
    }
    void* const object = source.get();
    return Source(object, [source = std::move(source), chords](void*) mutable {
        source.reset();
        --*chords;
    });
}

HelperKeyEvents::Event SessionInput::createKeyboardEvent(const Source& source,
                                                         std::uint16_t keyCode, bool keyDown) {
    // No source, no events: there is no way in, or the focused application has no chord.
    auto* chosen = way_.load();
    auto event = chosen && source ? chosen->createKeyboardEvent(source, keyCode, keyDown) : nullptr;
    if (source && !event) {
        // The way in has no keys in the user's keymap for the chord it was told.
        HelperDeclineNote::note(HelperDeclineNote::noPasteKeys);
    }
    return event;
}

void SessionInput::setFlags(const Event& event, std::uint64_t flags) {
    if (auto* chosen = way_.load(); chosen && event) {
        chosen->setFlags(event, flags);
    }
}

void SessionInput::post(int tap, const Event& event) {
    if (auto* chosen = way_.load(); chosen && event) {
        chosen->post(tap, event);
    }
}

void SessionInput::postNoLaterThan(const Source& source,
                                   std::chrono::steady_clock::time_point until) {
    if (auto* chosen = way_.load(); chosen && source) {
        chosen->postNoLaterThan(source, until);
    }
}

bool SessionInput::isTrusted() {
    auto* chosen = way();
    return chosen != nullptr && chosen->isTrusted();
}

bool SessionInput::delivered(const Source& source) {
    auto* chosen = way_.load();
    return chosen != nullptr && source && chosen->delivered(source);
}

std::optional<std::string> SessionInput::whyUntrusted() {
    auto* chosen = way_.load();
    return chosen != nullptr ? chosen->whyUntrusted() : std::nullopt;
}

std::optional<FocusedApplication> SessionInput::focusedApplication() {
    auto* chosen = way_.load();
    return chosen != nullptr ? chosen->focusedApplication() : std::nullopt;
}

void SessionInput::requestTrust() {
    if (auto* chosen = way()) {
        chosen->requestTrust();
    }
}

} // namespace kestrio
