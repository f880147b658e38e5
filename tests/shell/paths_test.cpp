#include "gui/shell/paths.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kavrel::gui {
namespace {

using Vars = std::map<std::string, std::string>;

Environment from(const Vars& vars) {
    return [&vars](const char* name) -> const char* {
        const auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
}

TEST(Paths, PerUserFolders) {
    struct Row {
        Vars vars;
        std::optional<std::string> log, data, cache;
    };
    // clang-format off
    const Row rows[] = {
        {{{"HOME", "/home/a"}},
         "/home/a/.local/state/kavrel", "/home/a/.local/share/kavrel", "/home/a/.cache/kavrel"},
        {{{"HOME", "/home/a"}, {"XDG_STATE_HOME", "/s"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}},
         "/s/kavrel", "/d/kavrel", "/c/kavrel"},
        // Empty or relative values do not count.
        {{{"HOME", "/home/a"}, {"XDG_STATE_HOME", ""}, {"XDG_DATA_HOME", "rel/d"}, {"XDG_CACHE_HOME", "./c"}},
         "/home/a/.local/state/kavrel", "/home/a/.local/share/kavrel", "/home/a/.cache/kavrel"},
        {{{"XDG_STATE_HOME", "/s"}}, "/s/kavrel", std::nullopt, std::nullopt},
        {{}, std::nullopt, std::nullopt, std::nullopt},
        {{{"HOME", ""}}, std::nullopt, std::nullopt, std::nullopt},
        {{{"HOME", "home"}}, std::nullopt, std::nullopt, std::nullopt},
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto env = from(row.vars);
        const auto text = [](const std::optional<std::filesystem::path>& p) {
            return p ? std::optional<std::string>(p->string()) : std::nullopt;
        };
        EXPECT_EQ(text(log_folder(env)), row.log);
        EXPECT_EQ(text(data_folder(env)), row.data);
        EXPECT_EQ(text(cache_folder(env)), row.cache);
    }
}

}  // namespace
}  // namespace kavrel::gui
