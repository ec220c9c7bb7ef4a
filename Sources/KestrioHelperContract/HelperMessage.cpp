#include "HelperMessage.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <utf8proc.h>

namespace kestrio {

namespace {

// ---- Writing ---------------------------------------------------------------------------------

void appendQuoted(std::string& out, std::string_view text) {
    // Versions are dotted texts and need no escaping; should one ever hold a quote, a backslash or
    // a control character, it is escaped by the JSON rules so that the line stays one readable
    // JSON text.
    out += '"';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (byte < 0x20) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void appendList(std::string& out, const HelperCapabilitySet& set) {
    std::vector<std::string_view> names;
    names.reserve(set.size());
    for (HelperCapability capability : set) {
        names.push_back(capability.rawValue());
    }
    std::sort(names.begin(), names.end());
    out += '[';
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += '"';
        out += names[i];
        out += '"';
    }
    out += ']';
}

void appendKey(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

// ---- Reading ---------------------------------------------------------------------------------

// A top-level member value as far as the message rules look at it. Nested content that no rule
// reads is never materialised, so a large or deeply nested member costs no memory beyond the
// parser's own state.
struct Member {
    enum class Type { absent, null, boolean, integer, otherNumber, string, array, object };
    Type type = Type::absent;
    bool boolean = false;
    std::int64_t integer = 0;
    std::string string;
    bool allStrings = true; // arrays: every element is a string
    std::vector<std::string> strings;

    void reset(Type newType) {
        *this = Member{};
        type = newType;
    }
};

struct Members {
    Member kind, capability, accepted, contract, version, capabilities, authorized;

    Member* named(std::string_view key) {
        if (key == "kind")
            return &kind;
        if (key == "capability")
            return &capability;
        if (key == "accepted")
            return &accepted;
        if (key == "contract")
            return &contract;
        if (key == "version")
            return &version;
        if (key == "capabilities")
            return &capabilities;
        if (key == "authorized")
            return &authorized;
        return nullptr;
    }
};

// SAX reader over nlohmann's parser: it accepts exactly RFC 8259 texts, and everything but the
// top-level object's known members is skipped as it streams by.
class MessageReader {
public:
    using json = nlohmann::json;

    Members members;

    bool null() {
        return scalar([](Member& m) { m.reset(Member::Type::null); });
    }
    bool boolean(bool value) {
        return scalar([value](Member& m) {
            m.reset(Member::Type::boolean);
            m.boolean = value;
        });
    }
    bool number_integer(json::number_integer_t value) {
        return scalar([value](Member& m) {
            m.reset(Member::Type::integer);
            m.integer = value;
        });
    }
    bool number_unsigned(json::number_unsigned_t value) {
        return scalar([value](Member& m) {
            if (value <= static_cast<json::number_unsigned_t>(INT64_MAX)) {
                m.reset(Member::Type::integer);
                m.integer = static_cast<std::int64_t>(value);
            } else {
                m.reset(Member::Type::otherNumber);
            }
        });
    }
    bool number_float(json::number_float_t, const json::string_t&) {
        return scalar([](Member& m) { m.reset(Member::Type::otherNumber); });
    }
    bool string(json::string_t& value) {
        if (depth_ == 2 && array_ != nullptr) {
            array_->strings.push_back(std::move(value));
            return true;
        }
        return scalar([&value](Member& m) {
            m.reset(Member::Type::string);
            m.string = std::move(value);
        });
    }
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) {
        if (depth_ == 0) {
            sawObject_ = true;
        } else {
            container(Member::Type::object);
        }
        ++depth_;
        return true;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        if (depth_ == 0) {
            return false; // the top-level value must be an object
        }
        if (depth_ == 1 && current_ != nullptr) {
            current_->reset(Member::Type::array);
            array_ = current_;
            current_ = nullptr;
        } else {
            container(Member::Type::array);
        }
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        if (depth_ == 1) {
            array_ = nullptr;
        }
        return true;
    }
    bool key(json::string_t& name) {
        if (depth_ == 1) {
            current_ = members.named(name);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    bool complete() const { return sawObject_ && depth_ == 0; }

private:
    template <class Fill> bool scalar(Fill fill) {
        if (depth_ == 0) {
            return false; // the top-level value must be an object
        }
        if (depth_ == 1) {
            if (current_ != nullptr) {
                fill(*current_);
                current_ = nullptr;
            }
        } else if (depth_ == 2 && array_ != nullptr) {
            array_->allStrings = false;
        }
        return true;
    }

    void container(Member::Type type) {
        if (depth_ == 1 && current_ != nullptr) {
            current_->reset(type);
            current_ = nullptr;
        } else if (depth_ == 2 && array_ != nullptr) {
            array_->allStrings = false;
        }
    }

    int depth_ = 0;
    bool sawObject_ = false;
    Member* current_ = nullptr; // the known top-level member whose value comes next
    Member* array_ = nullptr;   // the known top-level member whose array elements come next
};

std::optional<HelperCapability> capability(const Member& member) {
    if (member.type != Member::Type::string) {
        return std::nullopt;
    }
    return HelperCapability::fromRawValue(member.string);
}

HelperCapabilitySet capabilities(const Member& member) {
    HelperCapabilitySet result;
    if (member.type != Member::Type::array || !member.allStrings) {
        return result;
    }
    for (const std::string& name : member.strings) {
        if (auto found = HelperCapability::fromRawValue(name)) {
            result.insert(*found);
        }
    }
    return result;
}

bool isKept(utf8proc_int32_t scalar) {
    if (scalar == '.' || scalar == '-') {
        return true;
    }
    switch (utf8proc_category(scalar)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
        return true;
    default:
        return false;
    }
}

// The version text a reader keeps: letters, marks, numbers, "." and "-", at most 16 scalars.
std::string sanitized(const Member& member) {
    constexpr int limit = 16;
    std::string kept;
    if (member.type != Member::Type::string) {
        return kept;
    }
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(member.string.data());
    auto remaining = static_cast<utf8proc_ssize_t>(member.string.size());
    int count = 0;
    while (remaining > 0 && count < limit) {
        utf8proc_int32_t scalar = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &scalar);
        if (length <= 0) {
            break; // the JSON reader only yields valid UTF-8; stop rather than guess
        }
        if (isKept(scalar)) {
            kept.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
            ++count;
        }
        bytes += length;
        remaining -= length;
    }
    return kept;
}

std::optional<HelperMessage> announcement(const Members& members) {
    if (members.capabilities.type == Member::Type::absent) {
        return std::nullopt;
    }
    HelperAnnouncement result;
    result.contract = members.contract.type == Member::Type::integer ? members.contract.integer : 0;
    result.version = sanitized(members.version);
    result.capabilities = capabilities(members.capabilities);
    result.authorized = capabilities(members.authorized);
    return HelperMessage::announce(std::move(result));
}

} // namespace

std::vector<std::uint8_t> HelperWireFormat::encode(const HelperMessage& message) {
    std::string out;
    out.reserve(128);
    out += '{';
    std::visit(
        [&out](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            appendKey(out, "kind");
            if constexpr (std::is_same_v<T, HelperMessage::Hello>) {
                out += "\"hello\"";
            } else if constexpr (std::is_same_v<T, HelperMessage::Request>) {
                out += "\"request\",";
                appendKey(out, "capability");
                appendQuoted(out, payload.capability.rawValue());
            } else if constexpr (std::is_same_v<T, HelperMessage::Response>) {
                out += "\"response\",";
                appendKey(out, "capability");
                appendQuoted(out, payload.capability.rawValue());
                out += ',';
                appendKey(out, "accepted");
                out += payload.accepted ? "true" : "false";
            } else {
                const HelperAnnouncement& announcement = payload.announcement;
                out += "\"announce\",";
                appendKey(out, "contract");
                char digits[24];
                auto [end, error] =
                    std::to_chars(std::begin(digits), std::end(digits), announcement.contract);
                (void)error; // 24 characters always hold an int64
                out.append(digits, end);
                out += ',';
                appendKey(out, "version");
                appendQuoted(out, announcement.version);
                out += ',';
                appendKey(out, "capabilities");
                appendList(out, announcement.capabilities);
                out += ',';
                appendKey(out, "authorized");
                appendList(out, announcement.authorized);
            }
        },
        message.kind);
    out += '}';
    out += static_cast<char>(terminator);
    return {out.begin(), out.end()};
}

std::optional<HelperMessage> HelperWireFormat::decode(std::string_view text) noexcept {
    // The JSON reader takes a NUL byte for the end of its input, so a text with one would read as
    // its part before it; no readable text holds one (a string writes it as an escape).
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    try {
        MessageReader reader;
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                       nlohmann::json::input_format_t::json, true) ||
            !reader.complete()) {
            return std::nullopt;
        }
        const Members& members = reader.members;
        if (members.kind.type != Member::Type::string) {
            return std::nullopt;
        }
        const std::string& kind = members.kind.string;
        if (kind == "hello") {
            return HelperMessage::hello();
        }
        if (kind == "announce") {
            return announcement(members);
        }
        if (kind == "request") {
            if (auto requested = capability(members.capability)) {
                return HelperMessage::request(*requested);
            }
            return std::nullopt;
        }
        if (kind == "response") {
            auto answered = capability(members.capability);
            if (!answered) {
                return std::nullopt;
            }
            const bool accepted =
                members.accepted.type == Member::Type::boolean && members.accepted.boolean;
            return HelperMessage::response(*answered, accepted);
        }
        return std::nullopt;
    } catch (...) {
        // Only an allocation failure can get here; it is one more unreadable text.
        return std::nullopt;
    }
}

} // namespace kestrio
