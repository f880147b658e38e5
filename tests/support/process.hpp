// Runs the kavrel executable as a child process with pipes on its standard streams, with time
// limits so that no test can hang on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::test {

// Environment changes for the child: a value sets the variable, nothing removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Finished {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    bool timed_out = false;
    std::string out;
    std::string err;
};

class Child {
  public:
    // Starts `program` with `args` (without the program itself). With `closed_stdout` the child's
    // standard output is a pipe that nobody reads.
    static Child start(const std::string& program, const std::vector<std::string>& args,
                       const EnvChanges& env = {}, bool closed_stdout = false);

    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    // Kills a child that is still running.
    ~Child();

    // Reads standard output until it contains `marker`; false when the child ended or the time
    // ran out first.
    bool read_until(const std::string& marker, std::chrono::milliseconds limit);
    void send(int signal) const;
    // Waits for the child to end, reading both streams; kills it when the time runs out.
    Finished wait(std::chrono::milliseconds limit);

    const std::string& out() const { return out_; }

  private:
    Child() = default;
    // Reads what is there within `until`; false when both streams are closed.
    bool pump(std::chrono::steady_clock::time_point until);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

// Runs the kavrel executable to its end.
Finished run_kavrel(const std::vector<std::string>& args, const EnvChanges& env = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace kavrel::test
