/*
 * Builds the two code-signing requirement texts by splicing the given identifiers, unchanged,
 * between double quotes in fixed requirement-language templates.
 */
#include "HelperCodeRequirement.h"

namespace kestrio {

std::string HelperCodeRequirement::helper(std::string_view teamIdentifier) {
    std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"";
    text += teamIdentifier;
    text += "\"";
    return text;
}

std::string HelperCodeRequirement::app(std::string_view teamIdentifier,
                                       std::string_view bundleIdentifier) {
    // The parentheses keep "anchor apple generic" over both alternatives: a peer must chain to
    // Apple's anchor, then either carry the team's OU or be Apple-signed with the bundle
    // identifier.
    std::string text = "anchor apple generic and (certificate leaf[subject.OU] = \"";
    text += teamIdentifier;
    text += "\" or (certificate leaf[subject.O] = \"Apple Inc.\" and identifier \"";
    text += bundleIdentifier;
    text += "\"))";
    return text;
}

} // namespace kestrio
