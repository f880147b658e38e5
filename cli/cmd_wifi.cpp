// The wifi command.
#include "cli/commands.hpp"

namespace kavrel::cli::commands {

namespace {

Task not_yet() {
    co_return fail(Error("not implemented yet"));
}

}  // namespace

Task wifi(const Ctx&, WifiCmd) {
    return not_yet();
}

}  // namespace kavrel::cli::commands
