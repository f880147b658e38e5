#include "gui/shell/paths.hpp"

#include <cstdlib>

namespace kavrel::gui {

namespace {

std::optional<std::filesystem::path> absolute_from(const Environment& env, const char* name) {
    const char* value = env(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::filesystem::path path(value);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::filesystem::path> user_folder(const Environment& env, const char* variable,
                                                 const char* below_home) {
    if (auto base = absolute_from(env, variable)) {
        return *base / "kavrel";
    }
    if (auto home = absolute_from(env, "HOME")) {
        return *home / below_home / "kavrel";
    }
    return std::nullopt;
}

}  // namespace

const char* process_environment(const char* name) {
    return std::getenv(name);
}

std::optional<std::filesystem::path> log_folder(const Environment& env) {
    return user_folder(env, "XDG_STATE_HOME", ".local/state");
}

std::optional<std::filesystem::path> data_folder(const Environment& env) {
    return user_folder(env, "XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> cache_folder(const Environment& env) {
    return user_folder(env, "XDG_CACHE_HOME", ".cache");
}

}  // namespace kavrel::gui
