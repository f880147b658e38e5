/*
 * Turns one message from the page into a change of the urgency mark and the JSON reply. Each check
 * that fails returns at once through refused, so the mark changes only for the right request name
 * with null or one of the two known kinds.
 */
#include "gui/shell/attention.hpp"

#include <string>

#include <fmt/format.h>

#include "client/text.hpp"
#include "gui/backend/json_read.hpp"

namespace kavrel::gui {

namespace {

constexpr std::string_view REQUEST_ATTENTION = "requestAttention";

// The reply is [false, reason], and the mark stays as it was.
WindowAnswer refused(std::string why) {
    return {Urgency::unchanged, json_text(Json::array({false, std::move(why)}))};
}

}  // namespace

WindowAnswer answer_window_request(std::string_view message) {
    auto call = read_call(message);
    if (!call) {
        return refused(std::move(call.error()));
    }
    if (call->name != REQUEST_ATTENTION) {
        return refused(
            fmt::format("unknown window request {}", json_text(Json(client::excerpt(call->name)))));
    }
    const Json& kind = call->args;
    if (kind.is_null()) {
        return {Urgency::clear, json_text(Json::array({true, nullptr}))};
    }
    // The desktop knows one kind of urgency.
    if (kind == "critical" || kind == "informational") {
        return {Urgency::raise, json_text(Json::array({true, nullptr}))};
    }
    // Args with a fault of their own are reported by that fault's text; only the others are
    // quoted, shortened.
    if (const auto fault = args_fault(kind)) {
        return refused(fmt::format("unknown kind of attention: {}", fault->why));
    }
    return refused(fmt::format("unknown kind of attention: {}", client::excerpt(json_text(kind))));
}

}  // namespace kavrel::gui
