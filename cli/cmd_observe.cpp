// The discover, status, watch and set commands.
#include "cli/commands.hpp"

namespace kavrel::cli::commands {

namespace {

Task not_yet() {
    co_return fail(Error("not implemented yet"));
}

}  // namespace

Task discover(DiscoverArgs) {
    return not_yet();
}

Task status(const Ctx&, std::vector<std::string>, DiscoverArgs, bool) {
    return not_yet();
}

Task watch(const Ctx&, std::string) {
    return not_yet();
}

Task set(const Ctx&, std::string, bool, Setting) {
    return not_yet();
}

}  // namespace kavrel::cli::commands
