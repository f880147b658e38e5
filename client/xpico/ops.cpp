// The module operations of the Wi-Fi module client: uploads, exports, restart, and the reads
// of the name file, status, saved networks and scans.
#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/log.hpp"
#include "client/text.hpp"
#include "client/tuple_awaitable.hpp"
#include "client/xpico/client.hpp"

namespace kavrel::client::xpico {

namespace asio = boost::asio;

namespace {

// Starts the boundary that multipart_boundary makes. In the body each delimiter line puts two more
// dashes before it, while the Content-Type header names it without them.
constexpr std::string_view BOUNDARY_PREFIX = "----kavrel";
constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view PART_HEADER = R"(Content-Disposition: form-data; name="configrecord")";

constexpr std::string_view SCAN_FORM = "ajax=WLANScanSSID&ssid=&Scan=Scan&iehack=";
// The second way to restart, which reboot() posts to /action/status after /reboot was refused with
// a 4xx status.
constexpr std::string_view REBOOT_FORM = "group=Device&action=Reboot";
// The module's restart page says so while it goes down; anything else is worth a log line.
constexpr std::string_view REBOOT_PAGE_MARK = "Please wait";

std::string form_type() {
    return std::string(FORM_CONTENT_TYPE);
}

// A reply text through a reader, or the request's error.
template <typename T>
asio::awaitable<Result<T>> read_reply(asio::awaitable<Result<std::string>> reply,
                                      Result<T> (*reader)(std::string_view)) {
    // An Asio awaitable does not start until it is awaited, so the request runs here. The reader
    // gets a view of text, which dies with this coroutine, so T must own whatever it keeps from
    // the reply.
    auto text = co_await std::move(reply);
    if (!text) {
        co_return fail(std::move(text.error()));
    }
    co_return reader(*text);
}

// Strips the prefix as often as it is repeated: "HTTP: HTTP: busy" becomes "busy". reboot() puts
// message() texts inside a new Error::Http and would otherwise carry the prefix along in the
// middle of its sentence.
std::string without_http_prefix(std::string text) {
    constexpr std::string_view PREFIX = "HTTP: ";
    std::size_t start = 0;
    while (std::string_view(text).substr(start).starts_with(PREFIX)) {
        start += PREFIX.size();
    }
    return text.substr(start);
}

}  // namespace

std::string multipart_boundary(std::chrono::system_clock::time_point now) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // 64 bits of nanoseconds last until 2262; a clock before 1970 counts as 0.
    const auto count = nanos > 0 ? static_cast<std::uint64_t>(nanos) : std::uint64_t{0};
    // The count is written in lower-case hex without padding, so 255 nanoseconds would give
    // "----kavrelff".
    return fmt::format("{}{:x}", BOUNDARY_PREFIX, count);
}

// Builds a form with a single part. The blank line after the part header starts the content, the
// CRLF after the record belongs to the closing delimiter and not to the record, and the "--" after
// the second boundary ends the form.
std::string multipart_body(std::string_view boundary, std::string_view record) {
    std::string body;
    // Besides the record and the two boundaries, the body holds 67 fixed bytes: 51 of part header,
    // 6 of dashes and 10 of line ends. The 80 covers them without a second allocation.
    body.reserve(record.size() + 2 * boundary.size() + 80);
    body += "--";
    body += boundary;
    body += CRLF;
    body += PART_HEADER;
    body += CRLF;
    body += CRLF;
    body += record;
    body += CRLF;
    body += "--";
    body += boundary;
    body += "--";
    body += CRLF;
    return body;
}

// --- writes ---

asio::awaitable<Result<void>> XpicoClient::import_config(std::string record_body) const {
    // Callers pass the groups and the closing tag alone; the opening of the record is added here,
    // so a caller that brought its own would send it twice.
    std::string record(RECORD_HEADER);
    record += record_body;
    const auto boundary = multipart_boundary(std::chrono::system_clock::now());
    auto body = multipart_body(boundary, record);
    auto content_type = fmt::format("multipart/form-data; boundary={}", boundary);
    // The secrets are taken from the finished record, since the same list must cover the logged
    // record, the module's reply page and the error text below. Any new message made from either
    // text has to go through hide() as well.
    const auto secrets = record_secrets(record);
    log::get(log::XPICO)->debug("import record ({} bytes): {}", record.size(), log::Lazy{[&] {
                                    return hide(record, secrets);
                                }});

    auto reply = co_await exchange(Method::Post, "/import/config", std::move(body),
                                   std::move(content_type), options_.import_timeout);
    if (!reply) {
        co_return fail(std::move(reply.error()));
    }
    // The module's page may repeat the record. The pass phrases go before the page is made
    // into text, where collapsing its white space or cutting it short would let one through,
    // and again after, for one that only its decoded entities spell.
    const auto page = hide(reply->text, secrets);
    // A reply from exchange may carry a refusing status, so only 200 to 299 counts as accepted.
    // The result of get() is dereferenced unchecked, which relies on status_error making an
    // Error::Http.
    if (reply->status < 200 || reply->status > 299) {
        auto refused = status_error(Method::Post, "/import/config", reply->status, page);
        co_return fail(Error(Error::Http{hide(refused.get<Error::Http>()->text, secrets)}));
    }
    log::get(log::XPICO)->debug("import response: {}", log::Lazy{[&] {
                                    return hide(page_text(page), secrets);
                                }});
    co_return Result<void>{};
}

// Shared by set_networks and set_access_point: each leaves the other's half unset, as no network
// list or as default settings, and config_record turns what is left into one record.
asio::awaitable<Result<void>> XpicoClient::configure(
    std::optional<std::vector<WlanNetwork>> networks, AccessPointSettings access_point) const {
    auto record = config_record(networks, access_point);
    if (!record) {
        co_return fail(std::move(record.error()));
    }
    // An empty record means that nothing was asked to change, so the call succeeds without
    // contacting the module.
    if (record->empty()) {
        co_return Result<void>{};
    }
    co_return co_await import_config(std::move(*record));
}

asio::awaitable<Result<void>> XpicoClient::set_ssid_visible(bool visible) const {
    co_return co_await import_config(visibility_record(visible));
}

// The form is sent as given, so the caller must pass it complete, as the reads below do with their
// group lists.
asio::awaitable<Result<std::string>> XpicoClient::export_form(std::string path,
                                                              std::string form) const {
    co_return co_await request(Method::Post, std::move(path), std::move(form), form_type(),
                               options_.export_timeout);
}

asio::awaitable<Result<Document>> XpicoClient::export_document(
    std::string path, std::optional<std::string> groups) const {
    // Without groups an empty form is posted. With them the list is encoded here, so callers pass
    // it in plain form.
    auto form = groups ? "optionalGroupList=" + form_encode(*groups) : std::string();
    const auto where = base_url() + path;
    // The document is the module's own: its bytes are judged as they came, in the encoding it
    // declares, and shown so or not at all.
    auto reply = co_await exchange_bytes(Method::Post, path, std::move(form), form_type(),
                                         options_.export_timeout);
    if (!reply) {
        co_return fail(std::move(reply.error()));
    }
    if (reply->status < 200 || reply->status > 299) {
        // An error page is not the document that was asked for, so it skips check_document and is
        // made into UTF-8 with whatever loss that takes, just to be quoted in the error.
        co_return fail(status_error(Method::Post, path, reply->status, lossy_utf8(reply->text)));
    }
    co_return check_document(reply->text, where);
}

asio::awaitable<Result<Document>> XpicoClient::export_config(
    std::optional<std::string> groups) const {
    co_return co_await export_document("/export/config", std::move(groups));
}

asio::awaitable<Result<Document>> XpicoClient::export_status(
    std::optional<std::string> groups) const {
    co_return co_await export_document("/export/status", std::move(groups));
}

// Tries /reboot first and falls back to the Device page's action when the answer is a 4xx. A
// failed exchange or any other status outside 200 to 299, such as 500, ends the attempt at once.
// The full reply is needed to tell these cases apart.
asio::awaitable<Result<void>> XpicoClient::reboot() const {
    auto first = co_await exchange(Method::Post, "/reboot", std::string(), form_type(),
                                   options_.export_timeout);
    if (!first) {
        co_return fail(std::move(first.error()));
    }
    if (first->status >= 200 && first->status <= 299) {
        // A page without the mark is still a success, because the status decides; the text is
        // merely logged.
        if (first->text.find(REBOOT_PAGE_MARK) == std::string::npos) {
            log::get(log::XPICO)->debug("unexpected reboot response: {}", log::Lazy{[&] {
                                            return page_text(first->text);
                                        }});
        }
        co_return Result<void>{};
    }
    auto first_error = status_error(Method::Post, "/reboot", first->status, first->text);
    if (first->status < 400 || first->status > 499) {
        co_return fail(std::move(first_error));
    }
    // Some firmware refuses the restart page but offers the same action on its Device page.
    log::get(log::XPICO)
        ->debug("{}; trying the Device page's Reboot action", first_error.message());
    auto second = co_await request(Method::Post, "/action/status", std::string(REBOOT_FORM),
                                   form_type(), options_.export_timeout);
    if (second) {
        co_return Result<void>{};
    }
    // Both refusals are reported, the later one first. connection_failed judges an Http error by
    // how its text begins, so swapping the two would change what it sees.
    co_return fail(Error(Error::Http{fmt::format("{} (and before that, {})",
                                                 without_http_prefix(second.error().message()),
                                                 without_http_prefix(first_error.message()))}));
}

// --- reads ---

asio::awaitable<Result<DeviceConfig>> XpicoClient::config() const {
    co_return co_await read_reply(request(Method::Get, "/ajax/fs/config.xml", std::string(),
                                          std::nullopt, options_.name_file_timeout),
                                  read_device_config);
}

// Writes the whole name file, so a caller changing one field must fill in the other as well. The
// module's reply text is dropped; success of the request is all that is checked.
asio::awaitable<Result<void>> XpicoClient::set_config(DeviceConfig config) const {
    auto written = co_await request(Method::Put, "/fs/config.xml", name_file(config), form_type(),
                                    options_.name_file_timeout);
    if (!written) {
        co_return fail(std::move(written.error()));
    }
    co_return Result<void>{};
}

// The group list decides what the reader can find: item() takes the first match in the whole
// reply, so asking for more groups could let another group's item of the same name win.
asio::awaitable<Result<ModuleStatus>> XpicoClient::module_status() const {
    co_return co_await read_reply(
        export_form("/export/status", "optionalGroupList=Device;Access Point:ap0"),
        read_module_status);
}

asio::awaitable<Result<StationStatus>> XpicoClient::station_status() const {
    co_return co_await read_reply(export_form("/export/status", "optionalGroupList=WLAN:wlan0"),
                                  read_station_status);
}

asio::awaitable<Result<AccessPointConfig>> XpicoClient::access_point_config() const {
    co_return co_await read_reply(
        export_form("/export/config", "optionalGroupList=Access Point:ap0"),
        read_access_point_config);
}

// add_network and forget_network compare these names exactly and count them against the limit, so
// they are passed on as the reader returns them.
asio::awaitable<Result<std::vector<std::string>>> XpicoClient::wlan_profiles() const {
    co_return co_await read_reply(export_form("/export/config", "optionalGroupList=WLAN Profile"),
                                  read_wlan_profiles);
}

// Starts the scan, waits, then fetches the list once. There is no check that the module has
// finished, so the wait must be long enough; scan_results() can be called again for a later look.
asio::awaitable<Result<std::vector<ScannedNetwork>>> XpicoClient::scan(Duration wait) const {
    auto started = co_await request(Method::Post, "/", std::string(SCAN_FORM), form_type(),
                                    options_.export_timeout);
    if (!started) {
        co_return fail(std::move(started.error()));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto [ec] = co_await timer.async_wait(tuple_awaitable);
    if (ec) {
        co_return fail(Error::io(ec));
    }
    co_return co_await scan_results();
}

asio::awaitable<Result<std::vector<ScannedNetwork>>> XpicoClient::scan_results() const {
    co_return co_await read_reply(request(Method::Get, "/ajax/quickconnect/results", std::string(),
                                          std::nullopt, options_.export_timeout),
                                  read_scan_results);
}

}  // namespace kavrel::client::xpico
