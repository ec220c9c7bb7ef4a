/*
 * Rewrites a service name into a bus name, and a bus name into the object path and interface name
 * derived from it; each is a single character-by-character pass.
 */
#include "BusNames.h"

namespace kestrio {

namespace {

bool isAllowed(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

} // namespace

std::string BusNames::busName(std::string_view service) {
    std::string name;
    bool elementStart = true;
    for (char c : service) {
        if (c == '.') {
            name += c;
            elementStart = true;
            continue;
        }
        // A digit opening an element gets "_" before it and is kept, so "app.2x" becomes
        // "app._2x".
        if (elementStart && c >= '0' && c <= '9') {
            name += '_';
        }
        name += isAllowed(c) ? c : '_';
        elementStart = false;
    }
    return name;
}

std::string BusNames::objectPath(std::string_view busName) {
    std::string path = "/";
    for (char c : busName) {
        // For example "a.b-c" becomes "/a/b_c"; an empty name gives "/".
        path += c == '.' ? '/' : c == '-' ? '_' : c;
    }
    return path;
}

std::string BusNames::interfaceName(std::string_view busName) {
    std::string name(busName);
    for (char& c : name) {
        if (c == '-') {
            c = '_';
        }
    }
    return name;
}

} // namespace kestrio
