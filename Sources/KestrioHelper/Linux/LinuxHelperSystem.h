#pragma once

#include "HelperInputWay.h"
#include "HelperSystem.h"

#include <mutex>
#include <optional>
#include <string>

namespace kestrio {

/// The process's queries on Linux: the environment, the bundle that holds the running executable
/// at Contents/MacOS/, its Info.plist read with libplist, $HOME, the locale variables as language
/// tags; input trust and its request are those of the session's way in.
class LinuxHelperSystem final : public HelperSystem {
public:
    /// `input` is the session's way in, which must outlive this; without one the process is
    /// never trusted. `jobLabel` is the label the activation line gave the process, which the
    /// environment then reports as XPC_SERVICE_NAME, as a job's environment has it.
    explicit LinuxHelperSystem(HelperInputWay* input = nullptr,
                               std::optional<std::string> jobLabel = std::nullopt)
        : input_(input), jobLabel_(std::move(jobLabel)) {}

    std::map<std::string, std::string> environment() override;
    std::optional<std::string> bundleShortVersion() override;
    std::string bundlePath() override;
    std::string homeDirectory() override;
    std::vector<std::string> preferredLanguages() override;
    bool isTrusted() override;
    void requestTrust() override;
    std::optional<std::string> whyUntrusted() override;
    /// Deletes the stored portal grant and its folder.
    void forgetTrust() override;

    /// The bundle around an executable path: the folder above "Contents/MacOS/", or the
    /// executable's own folder when it is not inside a bundle.
    static std::string bundleOf(const std::string& executablePath);

    /// The label of `--job-label=LABEL`, when that is the only argument after the program's
    /// name, as the activation line starts the helper.
    static std::optional<std::string> jobLabelOf(int argc, const char* const* argv);

    /// A locale name such as "ja_JP.UTF-8" as a language tag ("ja-JP"); none for "C" and "POSIX".
    static std::optional<std::string> languageTag(const std::string& locale);

    /// The language tags of LANGUAGE (a colon list), then LC_ALL, LC_MESSAGES and LANG.
    static std::vector<std::string>
    languagesFrom(const std::map<std::string, std::string>& environment);

    /// "CFBundleShortVersionString" of an Info.plist file, when it is a string.
    static std::optional<std::string> shortVersionOf(const std::string& infoPlistPath);

private:
    HelperInputWay* input_;
    std::optional<std::string> jobLabel_;
    std::once_flag versionRead_;
    std::optional<std::string> version_;
};

} // namespace kestrio
