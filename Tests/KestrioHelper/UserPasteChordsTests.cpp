/*
 * Checks that the user's paste-chord file is read again only when it changes and that each bad
 * line is reported once. Anything but a small regular file of the user's is ignored with exactly
 * one report, and pipes and folders are never even opened. Each test gets its own folder from
 * mkdtemp, removed afterwards. write replaces the file through a rename, and chords builds a
 * reader that appends every report to reports.
 */
#include "Linux/UserPasteChords.h"
#include "Support/SavedEnvironment.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrio {
namespace {

namespace fs = std::filesystem;

class UserPasteChordsTests : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so after the call pattern holds the new folder's
        // name.
        char pattern[] = "/tmp/paste-chords-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        path = folder + "/paste-chords";
    }
    void TearDown() override { fs::remove_all(folder); }

    void write(const std::string& text) {
        // A new file each time, as editors save: the change is seen even within one clock tick.
        const auto temporary = path + ".new";
        std::ofstream(temporary, std::ios::binary) << text;
        // The rename puts a different file at the path, so the reader meets a new file rather than
        // one edited in place.
        fs::rename(temporary, path);
    }

    UserPasteChords chords() {
        return UserPasteChords(path, [this](const std::string& line) { reports.push_back(line); });
    }

    std::string folder, path;
    std::vector<std::string> reports;
};

TEST_F(UserPasteChordsTests, ReadsTheFileAgainWhenItChangesAndReportsEachBadLineOnce) {
    auto user = chords();
    EXPECT_EQ(*user.table(), PasteChordTable{}); // no file: nothing of the user's
    write("xterm = shift+insert\nbad line\n");
    const auto first = user.table();
    EXPECT_EQ(first->chordOf("xterm"), PasteChord::shiftInsert);
    // table() hands back the same object while the file is unchanged, which is how the test tells
    // that it was not read again.
    EXPECT_EQ(user.table(), first); // unchanged: not read again
    write("# the same bad line, moved\n\nbad line\nxterm = none\nworse = ctrl+q\n");
    EXPECT_EQ(user.table()->chordOf("xterm"), PasteChord::none);
    ASSERT_EQ(reports.size(), 2u) << ::testing::PrintToString(reports);
    EXPECT_NE(reports[0].find(path + ":2: skipped \"bad line\""), std::string::npos) << reports[0];
    EXPECT_NE(reports[1].find(":5: skipped \"worse = ctrl+q\""), std::string::npos) << reports[1];
    fs::remove(path);
    EXPECT_EQ(*user.table(), PasteChordTable{});
}

TEST_F(UserPasteChordsTests, IgnoresWhatIsNotASmallRegularFileOfTheUser) {
    std::ofstream(folder + "/elsewhere") << "xterm = shift+insert\n";
    struct Case {
        const char* what;
        std::function<void()> make;
        bool givesAway = false; // only root can give a file to another user
    };
    const Case cases[] = {
        {"a symbolic link", [&] { fs::create_symlink(folder + "/elsewhere", path); }},
        {"a folder", [&] { fs::create_directory(path); }},
        // Opened without waiting for a writer.
        {"a pipe", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"over 64 KiB",
         [&] {
             // 21 bytes of chord line, sizeLimit hashes and a newline make sizeLimit + 22 bytes,
             // over the limit.
             write("xterm = shift+insert\n" + std::string(UserPasteChords::sizeLimit, '#') + "\n");
         }},
        {"another user's file",
         [&] {
             write("xterm = shift+insert\n");
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        // Without root the chown fails, so that case is skipped.
        if (each.givesAway && geteuid() != 0) {
            continue;
        }
        fs::remove_all(path);
        reports.clear();
        each.make();
        auto user = chords();
        EXPECT_EQ(user.table()->chordOf("xterm"), std::nullopt);
        // A second call on the same rejected file must not add a report, so reports stays at one.
        user.table();
        EXPECT_EQ(reports.size(), 1u) << ::testing::PrintToString(reports);
    }
    // Exactly at the limit it is read.
    fs::remove_all(path);
    // 21 bytes of chord line, sizeLimit - 22 hashes and one newline add up to exactly sizeLimit,
    // as the next assertion checks.
    write("xterm = shift+insert\n" + std::string(UserPasteChords::sizeLimit - 22, '#') + "\n");
    ASSERT_EQ(fs::file_size(path), UserPasteChords::sizeLimit);
    EXPECT_EQ(chords().table()->chordOf("xterm"), PasteChord::shiftInsert);
}

TEST_F(UserPasteChordsTests, WhatIsNotARegularFileIsNotEvenOpened) {
    // Opening a pipe releases a writer waiting for a reader; opening a device may act on it.
    for (const bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "a pipe" : "a folder");
        fs::remove_all(path);
        reports.clear();
        ASSERT_EQ(pipe ? mkfifo(path.c_str(), 0600) : mkdir(path.c_str(), 0700), 0);
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // An IN_OPEN watch on the path itself records any open of it. The nonblocking read failing
        // below means no event came, so the reader judged the file without opening it.
        ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
        auto user = chords();
        EXPECT_EQ(user.table()->chordOf("xterm"), std::nullopt);
        alignas(inotify_event) char events[4096];
        EXPECT_LT(::read(watch, events, sizeof events), 0) << "opened";
        close(watch);
        EXPECT_EQ(reports.size(), 1u) << ::testing::PrintToString(reports);
    }
}

TEST(UserPasteChordsPath, FollowsTheConfigurationHome) {
    // Restores both variables when it leaves scope, so this test's changes do not reach other
    // tests.
    testing::SavedEnvironment saved{"XDG_CONFIG_HOME", "HOME"};
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
    EXPECT_EQ(UserPasteChords::pathFromEnvironment(),
              "/elsewhere/config/kestrio-helper/paste-chords");
    setenv("XDG_CONFIG_HOME", "relative",
           1); // not absolute: ignored, as the base directory rules say
    EXPECT_EQ(UserPasteChords::pathFromEnvironment(),
              "/home/someone/.config/kestrio-helper/paste-chords");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(UserPasteChords::pathFromEnvironment(),
              "/home/someone/.config/kestrio-helper/paste-chords");
}

} // namespace
} // namespace kestrio
