// Start-up of the kavrel executable: a whole process, from spawn to exit, for `--version` and
// for `--help`. Run with --benchmark_repetitions for a median over several runs; the aggregate
// lines report it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

// Runs kavrel with one argument, its output to /dev/null; false when it did not exit with 0.
bool run_once(const char* argument) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = KAVREL_BIN;
    std::string arg = argument;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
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

void start(benchmark::State& state, const char* argument) {
    for (auto _ : state) {
        if (!run_once(argument)) {
            state.SkipWithError("kavrel did not exit with status 0");
            break;
        }
    }
}

void version(benchmark::State& state) {
    start(state, "--version");
}

void help(benchmark::State& state) {
    start(state, "--help");
}

// Each repetition is 20 whole processes; the median of the repetitions is the figure.
BENCHMARK(version)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(15);
BENCHMARK(help)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(15);

}  // namespace

BENCHMARK_MAIN();
