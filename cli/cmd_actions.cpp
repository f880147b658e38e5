// The identify, link, unlink, linking-mode, dravel, reboot, channels, name and raw commands.
#include "cli/commands.hpp"

namespace kavrel::cli::commands {

namespace {

Task not_yet() {
    co_return fail(Error("not implemented yet"));
}

}  // namespace

Task identify(const Ctx&, std::vector<std::string>) {
    return not_yet();
}

Task link(const Ctx&, std::string, std::vector<std::string>, std::uint64_t) {
    return not_yet();
}

Task unlink(const Ctx&, std::vector<std::string>) {
    return not_yet();
}

Task linking_mode(const Ctx&, std::string, OnOff) {
    return not_yet();
}

Task dravel(const Ctx&, std::string, OnOff) {
    return not_yet();
}

Task reboot(const Ctx&, std::string) {
    return not_yet();
}

Task channels(const Ctx&, std::optional<std::string>, std::optional<ZoneArg>) {
    return not_yet();
}

Task name(const Ctx&, std::string, std::optional<std::string>) {
    return not_yet();
}

Task raw(const Ctx&, std::string, std::string, double) {
    return not_yet();
}

}  // namespace kavrel::cli::commands
