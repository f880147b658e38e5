// Sets or removes environment variables for the life of one test and puts them back after.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::test {

// A value sets the variable, nothing removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class EnvGuard {
  public:
    explicit EnvGuard(EnvChanges changes) {
        for (auto& [name, value] : changes) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            apply(name, value);
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            apply(it->first, it->second);
        }
    }

  private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }

    EnvChanges saved_;
};

inline EnvGuard env_with(EnvChanges changes) {
    return EnvGuard(std::move(changes));
}

// None of the variables the command line reads.
inline EnvGuard clean_env() {
    return env_with({{"KAVREL_XPICO_PASSWORD", std::nullopt},
                     {"KAVREL_WIFI_PASSPHRASE", std::nullopt},
                     {"KAVREL_AP_PASSPHRASE", std::nullopt}});
}

}  // namespace kavrel::test
