#include "XdgOpener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrio {

namespace {

void openWith(const std::string& argument) {
    pid_t child = 0;
    char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(argument.c_str()),
                          nullptr};
    // Its output is not ours: setup's standard error carries only the diagnostic lines.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&child, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return; // failures are not reported
    }
    std::thread([child] { waitpid(child, nullptr, 0); }).detach();
}

} // namespace

void XdgOpener::openURL(const std::string& url) {
    openWith(url);
}
void XdgOpener::revealFolder(const std::string& path) {
    openWith(path);
}

} // namespace kestrio
