#include "LinuxHelperSystem.h"

#include "Portal/PortalGrantStore.h"
#include "PropertyList.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <string_view>
#include <unistd.h>

extern char** environ;

namespace kestrio {

std::map<std::string, std::string> LinuxHelperSystem::environment() {
    std::map<std::string, std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            result.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    if (jobLabel_) {
        result.insert_or_assign("XPC_SERVICE_NAME", *jobLabel_);
    }
    return result;
}

std::optional<std::string> LinuxHelperSystem::jobLabelOf(int argc, const char* const* argv) {
    static constexpr std::string_view option = "--job-label=";
    if (argc != 2 || argv == nullptr || argv[1] == nullptr) {
        return std::nullopt;
    }
    const std::string_view argument = argv[1];
    if (!argument.starts_with(option)) {
        return std::nullopt;
    }
    return std::string(argument.substr(option.size()));
}

std::string LinuxHelperSystem::bundleOf(const std::string& executablePath) {
    const std::string marker = "/Contents/MacOS/";
    const auto at = executablePath.rfind(marker);
    if (at != std::string::npos &&
        executablePath.find('/', at + marker.size()) == std::string::npos) {
        return executablePath.substr(0, at);
    }
    const auto slash = executablePath.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : executablePath.substr(0, slash);
}

std::string LinuxHelperSystem::bundlePath() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        return "/";
    }
    return bundleOf(std::string(buffer, static_cast<std::size_t>(length)));
}

std::optional<std::string> LinuxHelperSystem::shortVersionOf(const std::string& infoPlistPath) {
    const auto info = PropertyList::read(infoPlistPath);
    return info ? info->string("CFBundleShortVersionString") : std::nullopt;
}

std::optional<std::string> LinuxHelperSystem::bundleShortVersion() {
    // The version of the bundle this process was started from, read once: an update that
    // replaces the bundle on disk does not change the code that runs here.
    std::call_once(versionRead_,
                   [this] { version_ = shortVersionOf(bundlePath() + "/Contents/Info.plist"); });
    return version_;
}

std::string LinuxHelperSystem::homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return home;
    }
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "/";
}

std::optional<std::string> LinuxHelperSystem::languageTag(const std::string& locale) {
    std::string name = locale.substr(0, locale.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") {
        return std::nullopt;
    }
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

std::vector<std::string>
LinuxHelperSystem::languagesFrom(const std::map<std::string, std::string>& environment) {
    std::vector<std::string> tags;
    // The locale messages come in is the first of LC_ALL, LC_MESSAGES and LANG that is set; when
    // it is C or POSIX, messages are untranslated, whatever LANGUAGE says (as gettext has it).
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto found = environment.find(name);
        if (found == environment.end() || found->second.empty()) {
            continue;
        }
        const std::string locale = found->second.substr(0, found->second.find_first_of(".@"));
        if (locale == "C" || locale == "POSIX") {
            return tags;
        }
        break;
    }
    const auto add = [&tags](const std::string& locale) {
        if (auto tag = languageTag(locale);
            tag && std::find(tags.begin(), tags.end(), *tag) == tags.end()) {
            tags.push_back(*tag);
        }
    };
    if (const auto found = environment.find("LANGUAGE"); found != environment.end()) {
        std::size_t start = 0;
        while (start <= found->second.size()) {
            const auto colon = found->second.find(':', start);
            add(found->second.substr(start, colon == std::string::npos ? std::string::npos
                                                                       : colon - start));
            if (colon == std::string::npos) {
                break;
            }
            start = colon + 1;
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const auto found = environment.find(name); found != environment.end()) {
            add(found->second);
        }
    }
    return tags;
}

std::vector<std::string> LinuxHelperSystem::preferredLanguages() {
    return languagesFrom(environment());
}

bool LinuxHelperSystem::isTrusted() {
    return input_ != nullptr && input_->isTrusted();
}

std::optional<std::string> LinuxHelperSystem::whyUntrusted() {
    return input_ != nullptr ? input_->whyUntrusted() : std::nullopt;
}

void LinuxHelperSystem::forgetTrust() {
    const PortalGrantStore store(PortalGrantStore::defaultDirectory(environment()));
    if (const auto token = store.load()) {
        store.discard(*token);
    }
    rmdir(store.directory().c_str()); // only when nothing else is in it
}

void LinuxHelperSystem::requestTrust() {
    if (input_ != nullptr) {
        input_->requestTrust();
    }
}

} // namespace kestrio
