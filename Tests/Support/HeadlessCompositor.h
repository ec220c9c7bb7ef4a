#pragma once

// A headless Wayland compositor for one test (sway, weston, mutter or kwin), stopped when the test
// ends.
// None runs as root: under root the compositor runs as `nobody` with a runtime folder of its own
// (mode 0700, owned by nobody); root's clients reach its socket all the same. Mutter serves its
// remote-desktop interface on the session bus of the test's environment (DBUS_SESSION_BUS_ADDRESS),
// which must let the compositor's user in.

#include "Support/Child.h"
#include "Support/PrivateBus.h"
#include "Support/VirtualDisplay.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrio::testing {

class HeadlessCompositor {
public:
    enum class Kind { sway, weston, mutter, kwin };

    /// Starts the compositor; `config` is sway's configuration (an output line is added;
    /// XWayland is off unless it says `xwayland enable`). Mutter takes the system's keyboard
    /// layouts from localed on the system bus of the test's environment (DBUS_SYSTEM_BUS_ADDRESS),
    /// when there is one.
    explicit HeadlessCompositor(Kind kind, const std::string& config = {}) {
        const auto folder = runtime_.path();
        const passwd* nobody = getuid() == 0 ? getpwnam("nobody") : nullptr;
        std::ofstream(folder / "sway.conf")
            << "output HEADLESS-1 resolution 1024x768\nxwayland disable\n"
            << "exec sh -c 'echo \"$DISPLAY\" > " << (folder / "x-display").string() << "'\n"
            << config << "\n";
        if (nobody != nullptr) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid);
            }
            chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid);
        }
        chmod(folder.c_str(), 0700);

        kind_ = kind;
        start();
    }

    /// Ends the compositor and starts it again in the same runtime folder, where it listens on
    /// the same socket.
    void restart() {
        stop();
        std::filesystem::remove(socket_);
        socket_.clear();
        ipc_.clear();
        start();
    }

    ~HeadlessCompositor() { stop(); }

private:
    void start() {
        const auto folder = runtime_.path();
        const Kind kind = kind_;
        const passwd* nobody = getuid() == 0 ? getpwnam("nobody") : nullptr;
        std::vector<std::string> argv;
        if (nobody != nullptr) {
            argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        }
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        for (const std::string& item :
             {std::string("env"), std::string("-i"), "PATH=" + path, "HOME=" + folder.string(),
              "XDG_RUNTIME_DIR=" + folder.string(), std::string("WLR_BACKENDS=headless"),
              std::string("WLR_LIBINPUT_NO_DEVICES=1"), std::string("WLR_RENDERER=pixman")}) {
            argv.push_back(item);
        }
        if (kind == Kind::mutter) {
            const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
            const char* system = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
            argv.insert(argv.end(), {std::string("DBUS_SESSION_BUS_ADDRESS=") + (bus ? bus : ""),
                                     std::string("DBUS_SYSTEM_BUS_ADDRESS=") +
                                         (system ? system : "unix:path=/nonexistent"),
                                     "GSETTINGS_BACKEND=memory", "mutter", "--headless",
                                     "--wayland", "--no-x11", "--virtual-monitor", "1024x768"});
        } else if (kind == Kind::kwin) {
            // KWin on the session bus of the test's environment, with the keyboard's layouts of
            // XKB_DEFAULT_LAYOUT (KWin's own when no configuration names any). It lets a client
            // use its privileged protocols only where that client's desktop file asks for them,
            // and finds desktop files through the system configuration cache of the Plasma
            // menu: the cache is built first, in the compositor's home.
            const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
            const char* layouts = std::getenv("XKB_DEFAULT_LAYOUT");
            argv.insert(argv.end(),
                        {std::string("DBUS_SESSION_BUS_ADDRESS=") + (bus ? bus : ""),
                         std::string("XKB_DEFAULT_LAYOUT=") + (layouts ? layouts : "us"),
                         "XDG_MENU_PREFIX=plasma-", "XDG_CURRENT_DESKTOP=KDE",
                         "KDE_FULL_SESSION=true", "KDE_SESSION_VERSION=6", "KWIN_COMPOSE=Q",
                         "QT_QPA_PLATFORM=offscreen", "sh", "-c",
                         "kbuildsycoca6 --noincremental >/dev/null 2>&1; unset QT_QPA_PLATFORM; "
                         "exec kwin_wayland --virtual --no-lockscreen --no-global-shortcuts "
                         "--width 1024 --height 768 --socket wayland-test"});
        } else if (kind == Kind::sway) {
            argv.insert(argv.end(), {"sway", "-c", (folder / "sway.conf").string()});
        } else {
            argv.insert(argv.end(), {"weston", "--backend=headless-backend.so",
                                     "--socket=wayland-test", "--idle-time=0"});
        }
        pid_ = spawnQuietly(argv, folder / "log");
        // The compositor listens once its socket is there; sway's commands need its own socket.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(kind == Kind::kwin ? 30 : 10);
        while (std::chrono::steady_clock::now() < deadline &&
               (socket_.empty() || (kind == Kind::sway && ipc_.empty()))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                const auto name = entry.path().filename().string();
                if (entry.is_socket() && name.starts_with("wayland-")) {
                    socket_ = entry.path().string();
                } else if (entry.is_socket() && name.starts_with("sway-ipc.")) {
                    ipc_ = entry.path().string();
                }
            }
        }
        if (socket_.empty() || (kind == Kind::sway && ipc_.empty())) {
            throw std::runtime_error("the compositor did not start: " + log());
        }
    }

    void stop() {
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        // A compositor that was stopped a moment ago does not always take SIGTERM: it gets two
        // seconds, then SIGKILL.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

public:
    /// Where clients connect: a value for WAYLAND_DISPLAY.
    const std::string& socket() const { return socket_; }
    pid_t pid() const { return pid_; }

    /// Runs one sway command (e.g. "input type:keyboard xkb_layout ru"); true when it succeeded.
    bool command(const std::string& text) const {
        return run("swaymsg -s '" + ipc_ + "' " + text + " >/dev/null 2>&1").status == 0;
    }

    /// The X display of sway's XWayland (configured with `xwayland enable`), once sway says it;
    /// empty when it has none. Its clients run as the compositor's user: XWayland admits no other.
    std::string xwaylandDisplay() const {
        const auto file = runtime_.path() / "x-display";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::string name;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream(file) >> name;
            if (!name.empty()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return name;
    }

    /// The compositor's runtime folder (its user's home too).
    std::filesystem::path runtime() const { return runtime_.path(); }

    /// The command prefix that runs a program as the compositor's user.
    static std::vector<std::string> asCompositorUser() {
        if (getuid() != 0) {
            return {};
        }
        return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }

    std::string log() const {
        std::ifstream file(runtime_.path() / "log");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

private:
    static pid_t spawnQuietly(std::vector<std::string> argv, const std::filesystem::path& log) {
        std::vector<char*> args;
        for (auto& arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        const std::string logPath = log.string();
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            execvp(args[0], args.data());
            _exit(127);
        }
        return pid;
    }

    TemporaryFolder runtime_;
    Kind kind_ = Kind::sway;
    pid_t pid_ = -1;
    std::string socket_;
    std::string ipc_;
};

} // namespace kestrio::testing
