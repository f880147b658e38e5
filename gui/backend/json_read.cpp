#include "gui/backend/json_read.hpp"

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "client/text.hpp"

namespace kavrel::gui {

namespace {

constexpr std::string_view NO_COMMAND = "the page sent a call that is no command";

// The reader's words for a value that is JSON text but no value it can hold; none for text
// that is no JSON at all.
std::optional<std::string> unreadable_value(const nlohmann::detail::exception& e) {
    const std::string_view what = e.what();
    if (what.find("number overflow") != std::string_view::npos) {
        return "number out of range";
    }
    if (what.find("surrogate U+D800..U+DBFF must be followed") != std::string_view::npos) {
        return "lone leading surrogate in hex escape";
    }
    if (what.find("surrogate U+DC00..U+DFFF must follow") != std::string_view::npos) {
        return "lone trailing surrogate in hex escape";
    }
    return std::nullopt;
}

// Builds a message's value as the parser reads it, and stops it at the depth limit before a
// deeper level is made.
class MessageBuilder : public nlohmann::json_sax<Json> {
  public:
    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool value) override { return put(Json(value)); }
    bool number_integer(number_integer_t value) override { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
    bool string(string_t& value) override { return put(Json(std::move(value))); }
    // JSON text holds no binary data.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& key) override {
        levels_.back().key = std::move(key);
        levels_.back().in_value = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // Only a fault inside the value of one key of the arguments, with the command's name
        // read before it, is the arguments' fault; the rest makes the message no call.
        const auto why = unreadable_value(e);
        if (why && levels_.size() >= 2) {
            const Json& call = *levels_[0].value;
            const bool in_args = call.is_array() && call.size() == 2 && call[0].is_string() &&
                                 levels_[1].value->is_object();
            // Deeper than the arguments, the fault lies in the value of their last key.
            if (in_args && (levels_.size() > 2 || levels_[1].in_value)) {
                fault_ = ArgsFault{levels_[1].key, *why};
            }
        }
        return false;
    }

    bool too_deep() const { return too_deep_; }
    const std::optional<ArgsFault>& fault() const { return fault_; }
    Json& root() { return root_; }

  private:
    struct Level {
        Json* value;
        std::string key;        // the last key read, in an object
        bool in_value = false;  // its value is being read
        // Where each key of an object stands in it. The object keeps its keys in the order
        // written and finds one by looking at each in turn, so placing every key through it
        // would make an object of n keys cost n² steps: 100,000 keys, seconds.
        std::unordered_map<std::string, std::size_t> places;
    };

    // Containers in the tree are only pointed at while no sibling can be added after them.
    Json* place(Json value) {
        if (levels_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        auto& level = levels_.back();
        if (level.value->is_array()) {
            level.value->push_back(std::move(value));
            return &level.value->back();
        }
        level.in_value = false;
        auto& object = level.value->get_ref<Json::object_t&>();
        const auto [at, added] = level.places.try_emplace(level.key, object.size());
        if (added) {
            object.emplace_back(level.key, std::move(value));
            return &object.back().second;
        }
        // A key given twice keeps its first place and its last value, as the library's reader
        // does.
        auto& slot = std::next(object.begin(), static_cast<std::ptrdiff_t>(at->second))->second;
        slot = std::move(value);
        return &slot;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
    bool open(Json container) {
        if (levels_.size() == MAX_DEPTH) {
            too_deep_ = true;
            return false;
        }
        levels_.push_back({place(std::move(container)), {}, false, {}});
        return true;
    }
    bool close() {
        levels_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Level> levels_;
    bool too_deep_ = false;
    std::optional<ArgsFault> fault_;
};

// The fault stands in the arguments as binary data, which no JSON text can hold, so nothing the
// page sends can pass for one.
Json fault_args(const ArgsFault& fault) {
    Json args = Json::object();
    args[fault.key] =
        Json::binary(Json::binary_t::container_type(fault.why.begin(), fault.why.end()));
    return args;
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view fault) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, fault);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string missing_key(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::expected<Call, std::string> read_call(std::string_view message) {
    if (message.size() > MAX_MESSAGE) {
        return std::unexpected(
            fmt::format("the page sent a call longer than {} bytes", MAX_MESSAGE));
    }
    MessageBuilder builder;
    const bool read = Json::sax_parse(message, &builder);
    if (builder.too_deep()) {
        return std::unexpected(
            fmt::format("the page sent a call nested deeper than {} levels", MAX_DEPTH));
    }
    if (builder.fault()) {
        auto& root = builder.root();
        return Call{root[0].get<std::string>(), fault_args(*builder.fault())};
    }
    auto& root = builder.root();
    if (!read || !root.is_array() || root.size() != 2 || !root[0].is_string()) {
        return std::unexpected(std::string(NO_COMMAND));
    }
    return Call{root[0].get<std::string>(), std::move(root[1])};
}

std::optional<ArgsFault> args_fault(const Json& args) {
    if (!args.is_object() || args.size() != 1 || !args.begin()->is_binary()) {
        return std::nullopt;
    }
    const auto& bytes = args.begin()->get_binary();
    return ArgsFault{args.begin().key(), std::string(bytes.begin(), bytes.end())};
}

std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe(const Json& json) {
    switch (json.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", json.dump());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", json.dump());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", json.dump());
        case Json::value_t::string:
            return fmt::format(
                "string {}", json_text(Json(client::excerpt(json.get_ref<const std::string&>()))));
        case Json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

std::expected<std::string, std::string> read_string(const Json& json) {
    if (!json.is_string()) {
        return std::unexpected(invalid_type(describe(json), "a string"));
    }
    return json.get<std::string>();
}

std::expected<double, std::string> read_f64(const Json& json) {
    if (!json.is_number()) {
        return std::unexpected(invalid_type(describe(json), "f64"));
    }
    return json.get<double>();
}

std::expected<std::vector<std::string>, std::string> read_strings(const Json& json) {
    if (!json.is_array()) {
        return std::unexpected(invalid_type(describe(json), "a sequence"));
    }
    std::vector<std::string> out;
    out.reserve(json.size());
    for (const auto& element : json) {
        auto text = read_string(element);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        out.push_back(std::move(*text));
    }
    return out;
}

}  // namespace kavrel::gui
