#include "HelperDeclineNote.h"

namespace kestrio {

namespace {

thread_local std::optional<std::string> noted;

} // namespace

void HelperDeclineNote::note(std::string_view reason) {
    noted = std::string(reason);
}

std::optional<std::string> HelperDeclineNote::take() {
    auto reason = std::move(noted);
    noted.reset();
    return reason;
}

} // namespace kestrio
