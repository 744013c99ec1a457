// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/Browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quillon::serve
{

bool openInBrowser(const std::string& address, const std::filesystem::path& folder)
{
    const auto page = folder / "open.html";
    const std::string html = "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0;url="
        + address + "\">\n<title>Quillon Leveller</title>\n<a href=\"" + address + "\">Quillon Leveller</a>\n";
    const int fd = open(page.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = write(fd, html.data(), html.size()) == static_cast<ssize_t>(html.size());
    close(fd);
    if (!written)
        return false;

    // The browser's output is not the server's.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A session of its own: a browser that xdg-open starts must outlive the server, not get
    // its Ctrl-C, or the hang-up when its terminal closes.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const std::string url = "file://" + page.string();
    char* argv[] = { const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr };
    pid_t pid;
    const bool started = posix_spawnp(&pid, "xdg-open", &actions, &attributes, argv, environ) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (!started)
        return false;
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach(); // reaped whenever it ends
    return true;
}

} // namespace quillon::serve
