// Start-up of the kavrel executable: a whole process, from spawn to exit, for `--version` and
// for `--help`. Run with --benchmark_repetitions for a median over several runs; the aggregate
// lines report it.
#include <benchmark/benchmark.h>

#include "bench/process.hpp"

namespace {

void start(benchmark::State& state, const char* argument) {
    for (auto _ : state) {
        if (!kavrel::bench::run_quietly(KAVREL_BIN, {argument})) {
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
