/*
 * Saves the named environment variables when constructed and puts them back when destroyed. Each
 * name is stored with its value as a string, or as absent when it was unset, and the destructor
 * sets or unsets it to match. Copying is deleted so the restore runs only once.
 */
#pragma once

// Environment variables a test changes, put back as they were (set or unset) when it ends.

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrio::testing {

class SavedEnvironment {
public:
    SavedEnvironment(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            save(name);
        }
    }
    explicit SavedEnvironment(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            save(name.c_str());
        }
    }
    ~SavedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    SavedEnvironment(const SavedEnvironment&) = delete;
    SavedEnvironment& operator=(const SavedEnvironment&) = delete;

private:
    void save(const char* name) {
        const char* value = std::getenv(name);
        // An unset name comes back from getenv as null and is kept as nullopt, so the destructor
        // unsets it rather than setting it to an empty string.
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace kestrio::testing
