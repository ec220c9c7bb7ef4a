// The virtual keyboard against a real headless sway, in process: what asking the compositor
// finds, callers on several threads sharing the kept connection, and every call bounded while
// the compositor is stopped.
#include "Linux/LinuxHelperSystem.h"
#include "Linux/Wayland/VirtualKeyboardInputWay.h"
#include "PasteKeystroke.h"
#include "Support/Child.h"
#include "Support/HeadlessCompositor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kestrio {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessCompositor;

class VirtualKeyboardInputWayTest : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("WAYLAND_DISPLAY"); }

    // The way in on a compositor of the given kind; none when it offers none.
    std::unique_ptr<HelperInputWay> open(HeadlessCompositor::Kind kind,
                                         std::chrono::milliseconds bound) {
        compositor_ = std::make_unique<HeadlessCompositor>(kind);
        setenv("WAYLAND_DISPLAY", compositor_->socket().c_str(), 1);
        auto probe = VirtualKeyboardInputWay::open(bound);
        auto* answering = std::get_if<compositor::Answering>(&probe);
        EXPECT_NE(answering, nullptr);
        return answering ? std::move(answering->virtualKeyboard) : nullptr;
    }

    std::unique_ptr<HeadlessCompositor> compositor_;
};

TEST_F(VirtualKeyboardInputWayTest, WhatAskingTheSessionFinds) {
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_TRUE(std::holds_alternative<compositor::Absent>(VirtualKeyboardInputWay::open()));
    setenv("WAYLAND_DISPLAY", "/nonexistent/wayland-0", 1);
    EXPECT_TRUE(std::holds_alternative<compositor::Away>(VirtualKeyboardInputWay::open()));
    EXPECT_EQ(open(HeadlessCompositor::Kind::weston, 500ms), nullptr);

    compositor_ = std::make_unique<HeadlessCompositor>(HeadlessCompositor::Kind::sway);
    setenv("WAYLAND_DISPLAY", compositor_->socket().c_str(), 1);
    kill(compositor_->pid(), SIGSTOP);
    EXPECT_TRUE(std::holds_alternative<compositor::Silent>(VirtualKeyboardInputWay::open(300ms)));
    kill(compositor_->pid(), SIGCONT);
}

TEST_F(VirtualKeyboardInputWayTest, ARelativeNameIsResolvedAsLibwaylandResolvesIt) {
    compositor_ = std::make_unique<HeadlessCompositor>(HeadlessCompositor::Kind::sway);
    const std::filesystem::path socket = compositor_->socket();
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = before != nullptr ? before : "";
    setenv("WAYLAND_DISPLAY", socket.filename().c_str(), 1);
    // Under XDG_RUNTIME_DIR, as libwayland has it.
    setenv("XDG_RUNTIME_DIR", socket.parent_path().c_str(), 1);
    auto probe = VirtualKeyboardInputWay::open(500ms);
    auto* answering = std::get_if<compositor::Answering>(&probe);
    ASSERT_NE(answering, nullptr);
    EXPECT_NE(answering->virtualKeyboard, nullptr);
    // Without it the name means nothing to libwayland either: a Wayland session all the same,
    // never one without a compositor (which would be left to XTest), with no keyboard to be had.
    unsetenv("XDG_RUNTIME_DIR");
    probe = VirtualKeyboardInputWay::open(500ms);
    answering = std::get_if<compositor::Answering>(&probe);
    ASSERT_NE(answering, nullptr);
    EXPECT_EQ(answering->virtualKeyboard, nullptr);
    if (!saved.empty()) {
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    }
}

TEST_F(VirtualKeyboardInputWayTest, ConnectingToACompositorThatTakesNoConnectionIsBounded) {
    compositor_ = std::make_unique<HeadlessCompositor>(HeadlessCompositor::Kind::sway);
    setenv("WAYLAND_DISPLAY", compositor_->socket().c_str(), 1);
    kill(compositor_->pid(), SIGSTOP);
    // The stopped compositor's listening backlog filled up: a blocking connect would wait.
    std::vector<int> waiting;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, compositor_->socket().c_str(), sizeof address.sun_path - 1);
    for (int i = 0; i < 4096; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<compositor::Silent>(VirtualKeyboardInputWay::open(300ms)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    for (const int fd : waiting) {
        close(fd);
    }
    kill(compositor_->pid(), SIGCONT);
}

TEST_F(VirtualKeyboardInputWayTest, CallersOnSeveralThreadsShareTheKeptConnection) {
    // A bound that no wait for the chord in progress reaches, even under a sanitizer.
    auto way = open(HeadlessCompositor::Kind::sway, 10s);
    ASSERT_NE(way, nullptr);
    LinuxHelperSystem system(way.get());
    std::atomic<int> answered = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const bool ok = t % 2 == 0 ? way->isTrusted() : PasteKeystroke::send(*way, system);
                answered += ok ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(answered, 120);
}

TEST_F(VirtualKeyboardInputWayTest, AStoppedCompositorBoundsEveryCall) {
    auto way = open(HeadlessCompositor::Kind::sway, 300ms);
    ASSERT_NE(way, nullptr);
    LinuxHelperSystem system(way.get());
    ASSERT_TRUE(PasteKeystroke::send(*way, system));

    kill(compositor_->pid(), SIGSTOP);
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(way->isTrusted());
        EXPECT_FALSE(PasteKeystroke::send(*way, system));
        // Three bounded waits at most: the chord's, its trust query's and this query's.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    }
    kill(compositor_->pid(), SIGCONT);
    EXPECT_TRUE(way->isTrusted());
    EXPECT_TRUE(PasteKeystroke::send(*way, system));
}

TEST_F(VirtualKeyboardInputWayTest, AChordThatWouldStartAfterItsCallersDeadlineIsNotTyped) {
    auto way = open(HeadlessCompositor::Kind::sway, 1500ms);
    ASSERT_NE(way, nullptr);
    LinuxHelperSystem system(way.get());
    ASSERT_TRUE(PasteKeystroke::send(*way, system));

    // A trust query holds the connection while the compositor is stopped; it answers again only
    // after the paste's caller has given up. The chord must not go out then.
    kill(compositor_->pid(), SIGSTOP);
    std::thread query([&] { way->isTrusted(); });
    std::this_thread::sleep_for(100ms);
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    std::thread resume([&] {
        std::this_thread::sleep_until(deadline + 300ms);
        kill(compositor_->pid(), SIGCONT);
    });
    const bool pasted = PasteKeystroke::send(*way, system, deadline);
    const auto answered = std::chrono::steady_clock::now();
    query.join();
    resume.join();
    EXPECT_FALSE(pasted && answered > deadline)
        << "a chord typed "
        << std::chrono::duration_cast<std::chrono::milliseconds>(answered - deadline).count()
        << " ms after its caller's deadline";
    EXPECT_TRUE(PasteKeystroke::send(*way, system));
}

TEST_F(VirtualKeyboardInputWayTest, NothingOfAChordArrivesAfterItsCallersDeadline) {
    // The helper's own bound is longer than the caller's wait.
    auto way = open(HeadlessCompositor::Kind::sway, 1000ms);
    ASSERT_NE(way, nullptr);
    LinuxHelperSystem system(way.get());
    testing::Child window(std::vector<std::string>{WAYLAND_KEY_WINDOW});
    std::set<std::optional<std::string>> shown = {window.line(5s), window.line(5s)};
    ASSERT_EQ(shown, (std::set<std::optional<std::string>>{"mapped", "ready"}));
    const auto vPresses = [](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("press ") && line.find(" v ") != std::string::npos;
        });
    };
    ASSERT_TRUE(PasteKeystroke::send(*way, system));
    EXPECT_EQ(vPresses(window.lines(500ms)), 1);

    // The compositor stops with the chord written and not yet taken, and resumes after the
    // caller has given up: the chord must not be typed then.
    const auto stopped = [this] {
        const auto stat = "/proc/" + std::to_string(compositor_->pid()) + "/stat";
        for (int tries = 0; tries < 300; ++tries) {
            std::string text;
            std::getline(std::ifstream(stat), text);
            const auto end = text.rfind(')');
            if (end != std::string::npos && text.substr(end + 1, 3) == " T ") {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        kill(compositor_->pid(), SIGSTOP);
        ASSERT_TRUE(stopped()); // not still handling what came before
        const auto deadline = std::chrono::steady_clock::now() + 300ms;
        std::thread resume([&] {
            std::this_thread::sleep_until(deadline + 50ms + 50ms * i);
            kill(compositor_->pid(), SIGCONT);
        });
        const bool pasted = PasteKeystroke::send(*way, system, deadline);
        const auto answered = std::chrono::steady_clock::now();
        resume.join();
        EXPECT_FALSE(pasted);
        EXPECT_LE(answered, deadline) << "answered after the caller's deadline";
        EXPECT_EQ(vPresses(window.lines(700ms)), 0) << "typed after the caller's deadline";
        // The next paste, on a keyboard made anew, is typed once. The window gets the keyboard
        // once the seat has one again: a trust query makes it first.
        EXPECT_TRUE(way->isTrusted());
        window.lines(500ms);
        EXPECT_TRUE(PasteKeystroke::send(*way, system));
        EXPECT_EQ(vPresses(window.lines(700ms)), 1);
    }
}

} // namespace
} // namespace kestrio
