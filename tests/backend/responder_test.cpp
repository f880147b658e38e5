/*
 * Checks that a request gets exactly one answer, whichever copy of its responder gives it, on
 * whatever thread, or when nobody does. Each test collects the outcomes in an Answers and counts
 * them once the responders are gone, so an extra answer given on destruction would show as well.
 * The Dispatch tests run the same count through dispatch, with handlers that refuse, answer, drop
 * the responder, throw or answer later.
 */
#include "gui/backend/responder.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kavrel::gui {
namespace {

// Keeps every answer a responder gives, whatever thread gives it.
struct Answers {
    std::mutex mutex;
    std::vector<Outcome> got;

    // The callback holds a pointer to this object, so the Answers must outlive every copy of the
    // responder, including copies held by threads.
    Responder responder(std::string command) {
        return Responder(std::move(command), [this](Outcome outcome) {
            std::lock_guard lock(mutex);
            got.push_back(std::move(outcome));
        });
    }
    // Returns a copy made under the lock, so callers can index it without holding the mutex.
    std::vector<Outcome> all() {
        std::lock_guard lock(mutex);
        return got;
    }
};

TEST(Responder, TheFirstAnswerOfAllCopiesIsTheOnlyOne) {
    Answers answers;
    {
        const Responder first = answers.responder("find_units");
        const Responder copy = first;  // NOLINT: the copy is the point
        EXPECT_TRUE(copy.answer(Json(3)));
        EXPECT_FALSE(first.reject("too late"));
        EXPECT_FALSE(copy.answer(Json(4)));
    }
    ASSERT_EQ(answers.all().size(), 1u);
    EXPECT_EQ(answers.all()[0], Outcome(Json(3)));
}

TEST(Responder, DroppedUnansweredAnswersWithAnError) {
    Answers answers;
    { const Responder dropped = answers.responder("wifi_scan"); }
    ASSERT_EQ(answers.all().size(), 1u);
    EXPECT_EQ(answers.all()[0],
              Outcome(std::unexpected("command wifi_scan ended without an answer")));
}

TEST(Responder, ManyThreadsOneAnswer) {
    Answers answers;
    {
        const Responder responder = answers.responder("apply");
        // Counts the callers told that their answer was taken; the list in Answers counts the
        // deliveries. Both must be 1.
        std::atomic<int> won{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([responder, i, &won] {
                if (responder.answer(Json(i))) {
                    ++won;
                }
            });
        }
        // Joining comes first: the threads use won by reference, and its count is final only when
        // all eight have ended.
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(won, 1);
    }
    EXPECT_EQ(answers.all().size(), 1u);
}

TEST(Dispatch, WhatTheTableDoesNotAnswer) {
    struct Row {
        const char* what;
        Dispatcher table;
        Outcome expected;
    };
    const Row rows[] = {
        {"no table", nullptr, std::unexpected("Command list_unit not found")},
        {"not in the table", [](std::string_view, Json, Responder) { return false; },
         std::unexpected("Command list_unit not found")},
        {"answered at once",
         [](std::string_view name, Json args, Responder r) {
             r.answer(Json::array({name, args}));
             return true;
         },
         Json::array({"list_unit", {{"b", 1}, {"a", 2}}})},
        {"kept and dropped", [](std::string_view, Json, Responder) { return true; },
         std::unexpected("command list_unit ended without an answer")},
        {"throws",
         [](std::string_view, Json, Responder) -> bool { throw std::runtime_error("boom"); },
         std::unexpected("command list_unit failed: boom")},
        {"answers, then says it was not in the table",
         [](std::string_view, Json, Responder r) {
             // This answer is given first, so the false that follows must not add a "not found" to
             // it.
             r.answer(Json(nullptr));
             return false;
         },
         Json(nullptr)},
    };
    for (const auto& row : rows) {
        Answers answers;
        dispatch(row.table, "list_unit", Json::parse(R"({"b":1,"a":2})"),
                 answers.responder("list_unit"));
        // The responder passed in was a temporary, gone by now, so a handler that merely dropped
        // its copy has already produced the error.
        ASSERT_EQ(answers.all().size(), 1u) << row.what;
        EXPECT_EQ(answers.all()[0], row.expected) << row.what;
    }
}

TEST(Dispatch, AnAnswerFromAnotherThreadLater) {
    Answers answers;
    std::thread worker;
    dispatch(
        [&worker](std::string_view, Json, Responder r) {
            // The thread's own copy keeps the request open after the handler returns; without it
            // the last copy would go and answer with an error.
            worker = std::thread([r] { r.answer(Json("done")); });
            return true;
        },
        "find_units", Json::object(), answers.responder("find_units"));
    worker.join();
    ASSERT_EQ(answers.all().size(), 1u);
    EXPECT_EQ(answers.all()[0], Outcome(Json("done")));
}

}  // namespace
}  // namespace kavrel::gui
