// The process entry: the one executable is the desktop app and the command-line tool.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/entry.hpp"

namespace {

enum class Mode { App, CommandLine };

// No arguments, or only "--demo", open the desktop app; anything else is a command line.
Mode choose_mode(std::span<const std::string> args) {
    std::vector<std::string_view> kept;
    for (const auto& arg : args) {
        // macOS adds a process serial number argument when the app is opened from the Finder.
        if (!std::string_view(arg).starts_with("-psn_")) {
            kept.push_back(arg);
        }
    }
    if (kept.empty() || (kept.size() == 1 && kept.front() == "--demo")) {
        return Mode::App;
    }
    return Mode::CommandLine;
}

// The desktop app is not part of this build yet; the command line stands in for it and shows
// its help.
int run_app(std::span<const std::string> args) {
    return kavrel::cli::main(args);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const auto after_program = std::span<const std::string>(args).subspan(args.empty() ? 0 : 1);
    // The command line reads every argument afresh, the ones the mode choice drops included.
    return choose_mode(after_program) == Mode::App ? run_app(args) : kavrel::cli::main(args);
}
