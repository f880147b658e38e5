// How long a message of the page takes from the bridge's entry to its answer, for messages of
// hostile sizes and shapes: objects of many keys, a long array, a long string. The entry runs on
// the window's thread, so these seconds are seconds in which the window draws nothing.
//
//   bench_bridge_message [KEYS...]      (default 10000 50000 100000)
//
// The table answers every call at once, so the figures are the reading alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gui/backend/responder.hpp"

using Clock = std::chrono::steady_clock;
using kavrel::gui::Json;

namespace {

// An object of `count` distinct keys, as the page would write it.
std::string wide_object(std::size_t count) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) {
        text += fmt::format(R"({}"key{}":{})", i > 0 ? "," : "", i, i);
    }
    return text + "}";
}

std::string long_array(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        text += i > 0 ? ",0" : "0";
    }
    return text + "]";
}

void measure(const std::string& what, const std::string& message) {
    const kavrel::gui::Dispatcher table = [](std::string_view, Json args,
                                             kavrel::gui::Responder reply) {
        reply.answer(Json(args.size()));
        return true;
    };
    std::string answer;
    const auto start = Clock::now();
    kavrel::gui::handle_message(table, message, [&answer](std::string text) { answer = text; });
    const std::chrono::duration<double> took = Clock::now() - start;
    std::printf("%-34s %12zu bytes %9.3f s  %s\n", what.c_str(), message.size(), took.count(),
                answer.substr(0, 90).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) {
        counts.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    if (counts.empty()) {
        counts = {10'000, 50'000, 100'000};
    }
    for (const auto count : counts) {
        measure(fmt::format("arguments of {} keys", count),
                fmt::format(R"(["list_units",{}])", wide_object(count)));
        measure(fmt::format("a value of {} keys", count),
                fmt::format(R"(["list_units",{{"plan":{}}}])", wide_object(count)));
    }
    measure("an array of 5,000,000 elements",
            fmt::format(R"(["list_units",{{"ids":{}}}])", long_array(5'000'000)));
    measure("a string of 100 MB",
            fmt::format(R"(["add_unit",{{"address":"{}"}}])", std::string(100'000'000, 'x')));
    measure("a command name of 100 MB",
            fmt::format(R"(["{}",{{}}])", std::string(100'000'000, 'x')));
    return 0;
}
