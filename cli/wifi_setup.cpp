#include "cli/wifi_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "cli/toml.hpp"
#include "cli/wifi_args.hpp"
#include "client/text.hpp"

namespace kavrel::cli {

namespace {

using client::wifi::WifiPlan;
using client::xpico::AccessPointSettings;
using client::xpico::WlanNetwork;

// Something the file says that the format does not allow, and where.
struct Problem {
    toml::source_position where;
    std::string text;
};

template <typename T>
using Mapped = std::expected<T, Problem>;

std::unexpected<Problem> problem(const toml::source_region& at, std::string text) {
    return std::unexpected(Problem{at.begin, std::move(text)});
}

// What a value of the wrong kind is called in a message. Never the value itself: it may be a
// pass phrase.
std::string_view kind(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table:
            return "map";
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "floating point";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "date-time";
        default:
            return "value";
    }
}

std::unexpected<Problem> invalid_type(const toml::node& node, std::string_view expected) {
    return problem(node.source(),
                   fmt::format("invalid type: {}, expected {}", kind(node), expected));
}

bool before(const toml::source_position& a, const toml::source_position& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

using Entry = std::pair<const toml::key*, const toml::node*>;

// The table's keys in the order they are written: the reader keeps them sorted by name, and
// the first problem in the file is the one to report.
std::vector<Entry> in_file_order(const toml::table& table) {
    std::vector<Entry> entries;
    for (const auto& [key, value] : table) {
        entries.emplace_back(&key, &value);
    }
    // No two keys start at the same place, so the order is total.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return before(a.first->source().begin, b.first->source().begin);
    });
    return entries;
}

Mapped<std::string> text_of(const toml::node& node) {
    if (const auto* text = node.as_string()) {
        return text->get();
    }
    return invalid_type(node, "a string");
}

template <typename E>
std::string variants() {
    std::string out;
    for (const auto& w : ValueList<E>::words) {
        out += fmt::format("{}`{}`", out.empty() ? "" : ", ", w.word);
    }
    return out;
}

// A word of a value list: a plain string, or the table form `{ wpa2 = {} }` of the same word.
template <typename E>
Mapped<E> word_of(const toml::node& node) {
    std::string_view word;
    const toml::source_region* at = &node.source();
    if (const auto* text = node.as_string()) {
        word = text->get();
    } else if (const auto* table = node.as_table()) {
        if (table->size() != 1) {
            return problem(node.source(), fmt::format("wanted exactly 1 element, found {} elements",
                                                      table->size()));
        }
        for (const auto& [key, value] : *table) {
            const auto* inner = value.as_table();
            if (inner == nullptr || !inner->empty()) {
                return problem(value.source(), "expected empty table");
            }
            word = key.str();
            at = &key.source();
        }
    } else {
        return problem(node.source(), "wanted string or table");
    }
    // Exact words only: these lists have no aliases.
    for (std::size_t i = 0; i < ValueList<E>::words.size(); ++i) {
        if (word == ValueList<E>::words[i].word) {
            return static_cast<E>(i);
        }
    }
    return problem(*at,
                   fmt::format("unknown variant `{}`, expected one of {}", word, variants<E>()));
}

Mapped<NetworkEntry> map_network(const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) {
        return invalid_type(node, "struct NetworkEntry");
    }
    NetworkEntry entry;
    bool has_ssid = false;
    for (const auto& [key, value] : in_file_order(*table)) {
        const auto name = key->str();
        if (name == "ssid") {
            auto text = text_of(*value);
            if (!text) {
                return std::unexpected(std::move(text.error()));
            }
            entry.ssid = std::move(*text);
            has_ssid = true;
        } else if (name == "passphrase") {
            auto text = text_of(*value);
            if (!text) {
                return std::unexpected(std::move(text.error()));
            }
            entry.passphrase = std::move(*text);
        } else if (name == "security") {
            auto word = word_of<SecurityArg>(*value);
            if (!word) {
                return std::unexpected(std::move(word.error()));
            }
            entry.security = *word;
        } else if (name == "encryption") {
            auto word = word_of<EncryptionArg>(*value);
            if (!word) {
                return std::unexpected(std::move(word.error()));
            }
            entry.encryption = *word;
        } else {
            return problem(key->source(),
                           fmt::format("unknown field `{}`, expected one of `ssid`, `passphrase`, "
                                       "`security`, `encryption`",
                                       name));
        }
    }
    if (!has_ssid) {
        return problem(table->source(), "missing field `ssid`");
    }
    return entry;
}

Mapped<AccessPointEntry> map_access_point(const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) {
        return invalid_type(node, "struct AccessPointEntry");
    }
    AccessPointEntry entry;
    for (const auto& [key, value] : in_file_order(*table)) {
        const auto name = key->str();
        if (name == "passphrase") {
            auto text = text_of(*value);
            if (!text) {
                return std::unexpected(std::move(text.error()));
            }
            entry.passphrase = std::move(*text);
        } else if (name == "open") {
            const auto* flag = value->as_boolean();
            if (flag == nullptr) {
                return invalid_type(*value, "a boolean");
            }
            entry.open = flag->get();
        } else {
            return problem(
                key->source(),
                fmt::format("unknown field `{}`, expected `passphrase` or `open`", name));
        }
    }
    return entry;
}

Mapped<WifiFile> map_root(const toml::table& root) {
    WifiFile file;
    for (const auto& [key, value] : in_file_order(root)) {
        const auto name = key->str();
        if (name == "network") {
            const auto* entries = value->as_array();
            if (entries == nullptr) {
                return invalid_type(*value, "a sequence");
            }
            for (const auto& element : *entries) {
                auto entry = map_network(element);
                if (!entry) {
                    return std::unexpected(std::move(entry.error()));
                }
                file.network.push_back(std::move(*entry));
            }
        } else if (name == "access_point") {
            auto entry = map_access_point(*value);
            if (!entry) {
                return std::unexpected(std::move(entry.error()));
            }
            file.access_point = std::move(*entry);
        } else {
            return problem(
                key->source(),
                fmt::format("unknown field `{}`, expected `network` or `access_point`", name));
        }
    }
    return file;
}

// The reader's syntax message, except that a number or word it could not read is not
// repeated: an unquoted pass phrase would be ("expected 'true', saw 'trus'").
std::string without_literal(std::string_view description) {
    constexpr std::string_view SAW = ", saw '";
    if (const auto at = description.find(SAW); at != std::string_view::npos) {
        const auto seen = description.substr(at + SAW.size());
        // One character names the place, more would start spelling the value.
        if (seen.size() > 1 && client::char_count(seen.substr(0, seen.size() - 1)) > 1) {
            return std::string(description.substr(0, at));
        }
    }
    for (const std::string_view tail :
         {"' is not representable in 64 bits", "' could not be interpreted as a value"}) {
        const auto end = description.find(tail);
        if (end == std::string_view::npos || end == 0) {
            continue;
        }
        const auto start = description.rfind('\'', end - 1);
        if (start == std::string_view::npos) {
            continue;
        }
        return fmt::format("{}the number{}", description.substr(0, start),
                           description.substr(end + 1));
    }
    // The reader's catch-all for a number that failed some other way quotes it too.
    if (const auto at = description.find("while trying to interpret '");
        at != std::string_view::npos) {
        return fmt::format("{}while trying to interpret the number", description.substr(0, at));
    }
    return std::string(description);
}

// The most parts a key of a setup file can have: `access_point.passphrase` at the top, or
// `security.wpa2` inside a network.
constexpr std::size_t KEY_PARTS_LIMIT = 2;

bool bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// One past the end of the string that opens at `at`: past its closing quotes, or at the end of
// its line (of the text, for a multi-line one) when it is never closed.
std::size_t string_end(std::string_view text, std::size_t at) {
    const char quote = text[at];
    const bool escapes = quote == '"';
    const std::string_view triple = escapes ? R"(""")" : "'''";
    if (text.substr(at, triple.size()) == triple) {
        for (auto i = at + triple.size(); i < text.size(); ++i) {
            if (escapes && text[i] == '\\') {
                ++i;
            } else if (text.substr(i, triple.size()) == triple) {
                // Up to two more quotes right after the closing ones still belong to the text.
                i += triple.size();
                for (int more = 0; more < 2 && i < text.size() && text[i] == quote; ++more) {
                    ++i;
                }
                return i;
            }
        }
        return text.size();
    }
    for (auto i = at + 1; i < text.size() && text[i] != '\n'; ++i) {
        if (escapes && text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
            ++i;
        } else if (text[i] == quote) {
            return i + 1;
        }
    }
    return std::min(text.find('\n', at), text.size());
}

// Where `offset` is, as the reader counts: lines from 1, and characters within the line from 1.
toml::source_position position(std::string_view text, std::size_t offset) {
    const auto before = text.substr(0, offset);
    const auto line_start = before.rfind('\n');
    const auto in_line =
        line_start == std::string_view::npos ? before : before.substr(line_start + 1);
    return {static_cast<toml::source_index>(std::ranges::count(before, '\n') + 1),
            static_cast<toml::source_index>(client::char_count(in_line) + 1)};
}

// The reader keeps the tables that a dotted key or a table header makes with a walk that
// recurses once per part, so a key of some hundred thousand parts, well inside the file limit,
// overflows the stack. Such a key is refused before the reader sees the text, by a pass that
// knows only where strings and comments are: a key is bare words and quoted strings joined by
// dots, and a dot inside quotes or a comment joins nothing. A number such as 1.5 reads as two
// parts here, which the limit lets through.
std::optional<Problem> first_long_key(std::string_view text) {
    std::size_t parts = 0;  // of the key being read; none between keys
    std::size_t start = 0;
    bool after_dot = false;
    const auto too_long = [&] { return parts > KEY_PARTS_LIMIT; };
    const auto refusal = [&] {
        return Problem{position(text, start),
                       fmt::format("a key of {} parts; no key in a setup file has more than {}",
                                   parts, KEY_PARTS_LIMIT)};
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        std::size_t next = i;
        if (c == '"' || c == '\'') {
            next = string_end(text, i);
        } else if (bare_key_char(c)) {
            while (next < text.size() && bare_key_char(text[next])) {
                ++next;
            }
        } else if (c == '.' && parts > 0 && !after_dot) {
            after_dot = true;
            ++i;
            continue;
        } else if (c == ' ' || c == '\t') {
            ++i;
            continue;
        } else {
            if (too_long()) {
                return refusal();
            }
            parts = 0;
            after_dot = false;
            i = c == '#' ? std::min(text.find('\n', i), text.size()) : i + 1;
            continue;
        }
        // A word or a string: the next part of this key, or the first of another.
        if (parts > 0 && after_dot) {
            ++parts;
        } else {
            if (too_long()) {
                return refusal();
            }
            parts = 1;
            start = i;
        }
        after_dot = false;
        i = next;
    }
    if (too_long()) {
        return refusal();
    }
    return std::nullopt;
}

Error at(const toml::source_position& where, std::string_view text) {
    return Error(fmt::format("line {}, column {}: {}", where.line, where.column, text));
}

// The path as typed, as text.
std::string shown(const std::filesystem::path& path) {
    return client::lossy_utf8(path.native());
}

// The whole file, or why not.
Result<std::string> slurp(const std::filesystem::path& path) {
    // Not blocking at the open: a FIFO without a writer then reads as empty instead of hanging.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return fail(Error(std::system_category().message(errno)));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            ::close(fd);
            return fail(Error(std::system_category().message(err)));
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > SETUP_FILE_LIMIT) {
            ::close(fd);
            return fail(Error(
                fmt::format("the file is larger than {} MiB", SETUP_FILE_LIMIT / (1024 * 1024))));
        }
    }
    ::close(fd);
    if (!is_utf8(text)) {
        return fail(Error("the file is not valid UTF-8"));
    }
    return text;
}

}  // namespace

Result<WlanNetwork> network(std::string ssid, std::string passphrase, SecurityArg security,
                            std::optional<EncryptionArg> encryption) {
    if (security != SecurityArg::None && passphrase.empty()) {
        return fail(Error(fmt::format("network {} needs a passphrase (or set its security to none)",
                                      client::quoted(ssid))));
    }
    const auto chosen = encryption.value_or(security == SecurityArg::Wpa ? EncryptionArg::Tkip
                                                                         : EncryptionArg::Ccmp);
    WlanNetwork built{
        .ssid = std::move(ssid),
        .passphrase = std::move(passphrase),
        .security = to_security(security),
        .encryption = to_encryption(chosen),
    };
    if (auto valid = built.validate(); !valid) {
        return fail(Error(std::move(valid.error())));
    }
    return built;
}

Result<WlanNetwork> NetworkArgs::network() const {
    auto built = cli::network(ssid, passphrase.value_or(""), security, encryption);
    if (!built) {
        return fail(Error(fmt::format("{}{}", built.error().to_string(), PASSPHRASE_HINT)));
    }
    return built;
}

Result<WifiFile> map_wifi_file(std::string_view text) {
    if (auto long_key = first_long_key(text)) {
        return fail(at(long_key->where, long_key->text));
    }
    auto parsed = toml::parse(text);
    if (!parsed) {
        const auto& error = parsed.error();
        return fail(at(error.source().begin, without_literal(error.description())));
    }
    auto file = map_root(parsed.table());
    if (!file) {
        return fail(at(file.error().where, file.error().text));
    }
    return std::move(*file);
}

Result<WifiPlan> read_text(std::string_view text, std::string_view path) {
    auto file = map_wifi_file(text);
    if (!file) {
        return fail(std::move(file.error()).context(fmt::format("in {}", path)));
    }
    // Counted before any entry is built: too many is the first thing to fix.
    if (file->network.size() > client::xpico::MAX_NETWORKS) {
        return fail(Error(fmt::format("{} lists {} networks; a unit keeps at most {}", path,
                                      file->network.size(), client::xpico::MAX_NETWORKS)));
    }
    std::vector<WlanNetwork> networks;
    for (auto& entry : file->network) {
        auto built = network(std::move(entry.ssid), entry.passphrase.value_or(""),
                             entry.security.value_or(SecurityArg::Wpa2), entry.encryption);
        if (!built) {
            return fail(std::move(built.error()));
        }
        networks.push_back(std::move(*built));
    }

    AccessPointSettings access_point;
    if (const auto& entry = file->access_point) {
        if (entry->passphrase && entry->open) {
            return fail(Error("[access_point] has both a passphrase and open = true"));
        }
        if (entry->passphrase) {
            access_point.passphrase = *entry->passphrase;
        } else if (entry->open) {
            access_point.passphrase = AccessPointSettings::Open{};
        }
    }
    if (auto valid = access_point.validate(); !valid) {
        return fail(Error(std::move(valid.error())));
    }
    if (networks.empty() &&
        std::holds_alternative<AccessPointSettings::Keep>(access_point.passphrase)) {
        return fail(
            Error(fmt::format("{} has no [[network]] entries and no [access_point] change", path)));
    }

    WifiPlan plan;
    if (!networks.empty()) {
        plan.networks = std::move(networks);
    }
    plan.access_point = std::move(access_point);
    plan.reboot = false;
    return plan;
}

Result<WifiPlan> read_file(const std::filesystem::path& path) {
    const auto name = shown(path);
    auto text = slurp(path);
    if (!text) {
        return fail(std::move(text.error()).context(fmt::format("reading {}", name)));
    }
    return read_text(*text, name);
}

}  // namespace kavrel::cli
