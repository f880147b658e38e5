/*
 * Starts a program with its standard output and error on pipes, collects what it writes and
 * reports how it ended. Child::start builds the arguments, the environment and the pipes; pump()
 * then moves output from the pipes into the two texts, driven by read_until() and wait(). Both
 * streams are drained together, so a child that fills one pipe does not block while the test
 * watches the other. wait() reaps the child and moves the texts out, so it comes last.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace kavrel::test {

namespace {

// Entries are split at the first '=', so "A=b=c" gives the name A and the value b=c; an entry
// without '=' is dropped. The changes apply in order, so for a name listed twice the last one
// wins.
std::vector<std::string> child_environment(const EnvChanges& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) {
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : env) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// The result points into `texts`, which must outlive it and stay unchanged; the closing null is
// how posix_spawn finds the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// The posix_spawn family returns the error number instead of setting errno, so the message is made
// from `result`.
void check(int result, const char* what) {
    if (result != 0) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(result));
    }
}

}  // namespace

Child Child::start(const std::string& program, const std::vector<std::string>& args,
                   const EnvChanges& env, bool closed_stdout) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (closed_stdout) {
        // Nobody can ever read this pipe, so every write to it fails.
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    posix_spawn_file_actions_t actions;
    check(posix_spawn_file_actions_init(&actions), "file actions");
    check(posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO), "dup2");
    check(posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO), "dup2");

    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto argv = pointers(argv_texts);
    auto env_texts = child_environment(env);
    auto envp = pointers(env_texts);

    Child child;
    const int spawned =
        posix_spawn(&child.pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. With these write ends left open here, read() would not
    // report end of file after the child ended.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        if (out_pipe[0] >= 0) {
            close(out_pipe[0]);
        }
        close(err_pipe[0]);
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(spawned));
    }
    child.out_fd_ = out_pipe[0];
    child.err_fd_ = err_pipe[0];
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child::~Child() {
    // A pid of -1 marks a child that was moved from or already reaped by wait(). The waitpid()
    // after the kill keeps the child from staying a zombie.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
    }
    if (err_fd_ >= 0) {
        close(err_fd_);
    }
}

bool Child::pump(std::chrono::steady_clock::time_point until) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) {
        return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    const int ready = poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count())));
    // A timeout and an interrupted poll() both count as "still open"; the callers check the
    // deadline themselves before the next round.
    if (ready <= 0) {
        return true;
    }
    int* fd_of[2] = {&out_fd_, &err_fd_};
    std::string* text_of[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
        }
        char buffer[4096];
        const auto n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            text_of[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(*fd_of[i]);
            *fd_of[i] = -1;
        }
    }
    return true;
}

bool Child::read_until(const std::string& marker, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Searches all the output gathered so far, so a marker split between two reads is found, and
    // one that came earlier counts at once.
    while (out_.find(marker) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until || out_fd_ < 0 || !pump(until)) {
            return out_.find(marker) != std::string::npos;
        }
    }
    return true;
}

void Child::send(int signal) const {
    if (pid_ > 0) {
        kill(pid_, signal);
    }
}

Finished Child::wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    Finished finished;
    while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < until) {
        pump(until);
    }
    int status = 0;
    pid_t done = 0;
    // Asks at least once, even with the time used up above, so a child that has already ended is
    // not reported as timed out.
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until) {
        usleep(10'000);
    }
    if (done == 0) {
        finished.timed_out = true;
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    // The system may reuse a reaped pid; clearing it keeps send() and the destructor from
    // signalling some other process.
    pid_ = -1;
    if (WIFEXITED(status)) {
        finished.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        finished.signal = WTERMSIG(status);
    }
    finished.out = std::move(out_);
    finished.err = std::move(err_);
    return finished;
}

Finished run_kavrel(const std::vector<std::string>& args, const EnvChanges& env,
                    std::chrono::milliseconds limit) {
    return Child::start(KAVREL_BIN, args, env).wait(limit);
}

}  // namespace kavrel::test
