#include "HelperVisibleText.h"

#include <cstdio>
#include <utf8proc.h>

namespace kestrio {

namespace {

// The C0 and C1 controls, and the bidirectional controls, which would reorder what follows
// them on the terminal (a folder name could make a path read as another).
bool isControl(utf8proc_int32_t scalar) {
    // Besides C0, DEL and C1, this also catches U+061C, U+200E, U+200F, U+202A to U+202E and
    // U+2066 to U+2069.
    return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F) || scalar == 0x061C ||
           scalar == 0x200E || scalar == 0x200F || (scalar >= 0x202A && scalar <= 0x202E) ||
           (scalar >= 0x2066 && scalar <= 0x2069);
}

void appendEscape(std::string& out, const char* form, unsigned value) {
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, form, value);
    out += escaped;
}

// Walks `text` scalar by scalar; `named` may write its own form of a scalar and say so.
template <class Named> std::string visible(std::string_view text, Named named) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    for (utf8proc_ssize_t offset = 0; offset < size;) {
        utf8proc_int32_t scalar = 0;
        // A non-positive length marks an ill-formed sequence. Only its first byte is escaped and
        // the walk resumes at the next byte, so the bytes C3 28 give "\x{C3}(".
        const utf8proc_ssize_t length = utf8proc_iterate(bytes + offset, size - offset, &scalar);
        if (length <= 0) {
            appendEscape(out, "\\x{%X}", bytes[offset]);
            ++offset;
            continue;
        }
        if (!named(out, scalar)) {
            if (isControl(scalar)) {
                appendEscape(out, "\\u{%X}", static_cast<unsigned>(scalar));
            } else {
                // The original bytes of the scalar are copied, not re-encoded.
                out.append(text.substr(static_cast<std::size_t>(offset),
                                       static_cast<std::size_t>(length)));
            }
        }
        offset += length;
    }
    return out;
}

} // namespace

std::string HelperVisibleText::lines(std::string_view text) {
    return visible(text, [](std::string& out, utf8proc_int32_t scalar) {
        if (scalar == '\n') {
            out += '\n';
            return true;
        }
        return false;
    });
}

std::string HelperVisibleText::quoted(std::string_view text) {
    return visible(text, [](std::string& out, utf8proc_int32_t scalar) {
        switch (scalar) {
        case '"':
            out += "\\\"";
            return true;
        case '\\':
            out += "\\\\";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\r':
            out += "\\r";
            return true;
        case '\t':
            out += "\\t";
            return true;
        case 0:
            out += "\\0";
            return true;
        default:
            return false;
        }
    });
}

} // namespace kestrio
