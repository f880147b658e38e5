// Processes of a benchmark: the program under measure run whole, and a measurement run in a
// child of its own so that what one size leaves behind (memory, threads) does not count in the
// next.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kavrel::bench {

// Runs `program` with `args`, its output to /dev/null, and waits for it; false when it could not
// start or did not exit with status 0.
inline bool run_quietly(std::string program, std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{program.data()};
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a child reported and whether it exited with status 0.
template <typename Figures>
struct Child {
    std::optional<Figures> figures;
    bool succeeded = false;
};

// Runs `measure` in a forked child, which writes its Figures to the descriptor it is given and
// returns its exit status. Nothing when the child could not be made (the reason is printed).
template <typename Figures>
std::optional<Child<Figures>> in_child(const std::function<int(int report_fd)>& measure) {
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        return std::nullopt;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        close(fds[0]);
        std::exit(measure(fds[1]));
    }
    close(fds[1]);
    Child<Figures> out;
    Figures figures;
    if (read(fds[0], &figures, sizeof figures) == sizeof figures) {
        out.figures = figures;
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    out.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

// The figures of one measurement per size, each run in a child of its own, and whether every
// child exited with status 0. The sizes after a child that could not be made are not measured.
template <typename Figures>
struct Runs {
    std::vector<Figures> figures;
    bool succeeded = true;
};

template <typename Figures>
Runs<Figures> each_in_child(const std::vector<int>& sizes,
                            const std::function<int(int size, int report_fd)>& measure) {
    Runs<Figures> runs;
    for (const int size : sizes) {
        const auto child =
            in_child<Figures>([&](int report_fd) { return measure(size, report_fd); });
        if (!child) {
            runs.succeeded = false;
            break;
        }
        if (child->figures) {
            runs.figures.push_back(*child->figures);
        }
        runs.succeeded = runs.succeeded && child->succeeded;
    }
    return runs;
}

}  // namespace kavrel::bench
