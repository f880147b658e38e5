// Any message the page's bridge could carry, fed through the entry the window uses and the real
// command table over a real manager and updater (no window), gets exactly one answer, in the
// bridge's form, and never a crash; an error quotes at most an excerpt of what was sent.
//
// Every input has a manager of its own, and the loop runs only until the answer has come: a unit
// that a message adds is never connected to, so nothing leaves this machine. (start_demo runs its
// simulated units on 127.0.0.1.)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "gui/backend/command_table.hpp"
#include "gui/backend/manager.hpp"
#include "gui/backend/responder.hpp"
#include "gui/backend/update/updater.hpp"

namespace {

using namespace kavrel;

// An answer's error never holds more than its fixed words and excerpts of 200 characters.
constexpr std::size_t LONGEST_ERROR = 2000;

// The table's commands and the keys they read.
struct Shape {
    std::string_view name;
    std::array<std::string_view, 2> keys;
};
constexpr std::array<Shape, 16> COMMANDS{{
    {"list_units", {}},
    {"find_units", {"seconds"}},
    {"add_unit", {"address"}},
    {"remove_unit", {"id"}},
    {"apply", {"id", "action"}},
    {"link_units", {"tx", "receivers"}},
    {"rename_unit", {"id", "name"}},
    {"wifi_status", {"id"}},
    {"wifi_scan", {"id"}},
    {"wifi_apply", {"ids", "plan"}},
    {"wifi_restart", {"id"}},
    {"start_demo", {}},
    {"stop_demo", {}},
    {"update_status", {}},
    {"update_check", {}},
    {"update_restart", {}},
}};

// An input whose first byte has its top bit set names one of the commands by it, and the rest,
// cut at each byte 1, is the text of the values of its keys in order, so that every body is
// reached without names and keys being guessed: ["apply",{"id":<text>,"action":<text>}]. Any
// other input is the message itself.
std::string message_of(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    if (size == 0 || (data[0] & 0x80) == 0) {
        return std::string(rest);
    }
    const auto& command = COMMANDS[data[0] % COMMANDS.size()];
    rest.remove_prefix(1);
    std::string args = "{";
    for (const auto key : command.keys) {
        if (key.empty() || rest.empty()) {
            break;
        }
        const auto cut = std::min(rest.find('\x01'), rest.size());
        args += fmt::format(R"({}"{}":{})", args.size() > 1 ? "," : "", key, rest.substr(0, cut));
        rest.remove_prefix(std::min(cut + 1, rest.size()));
    }
    return fmt::format(R"(["{}",{}}}])", command.name, args);
}

class Host : public gui::AppHost {
  public:
    std::expected<void, std::string> emit(std::string_view, const gui::Json&) override {
        return {};
    }
    std::optional<std::filesystem::path> log_dir() const override { return std::nullopt; }
    void exit(int) override {}
};

// A search that finds nothing at once: no broadcast leaves here.
gui::ManagerOptions options() {
    gui::ManagerOptions o;
    o.discover = [](client::DiscoveryOptions)
        -> boost::asio::awaitable<client::Result<std::vector<client::DiscoveredDevice>>> {
        co_return std::vector<client::DiscoveredDevice>();
    };
    return o;
}

void check(const std::string& answer) {
    const auto parsed = gui::Json::parse(answer, nullptr, false);
    if (!parsed.is_array() || parsed.size() != 2 || !parsed[0].is_boolean()) {
        std::abort();
    }
    if (parsed[0] == false &&
        (!parsed[1].is_string() || parsed[1].get_ref<const std::string&>().empty() ||
         parsed[1].get_ref<const std::string&>().size() > LONGEST_ERROR)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The demo's and the supervision's lines would drown the fuzzer's own.
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto host = std::make_shared<Host>();
    static boost::asio::thread_pool blocking(1);
    static const auto updater = gui::update::Updater::create(
        gui::AppHandle(host, blocking.get_executor(), blocking.get_executor()));

    std::vector<std::string> answers;
    {
        boost::asio::io_context io;
        const gui::AppHandle app(host, io.get_executor(), blocking.get_executor());
        const auto table = gui::command_table(
            {.manager = std::make_shared<gui::Manager>(app, options()), .updater = updater});
        gui::handle_message(table, message_of(data, size), [&answers](std::string answer) {
            answers.push_back(std::move(answer));
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (answers.empty() && std::chrono::steady_clock::now() < until) {
            io.run_one_for(std::chrono::milliseconds(50));
            io.restart();
        }
        // Work on the blocking thread may still be letting go of the loop after its answer: the
        // loop goes only once that thread has come round to this.
        std::promise<void> idle;
        boost::asio::post(blocking, [&idle] { idle.set_value(); });
        idle.get_future().wait();
    }
    if (answers.size() != 1) {
        std::abort();
    }
    check(answers.front());
    return 0;
}
