// The client of a unit's Wi-Fi module: its web interface over HTTP/1.1 on plain TCP. Every
// request opens its own connection and carries its own deadline; the login kind the module
// wants (none, Basic or Digest) is learnt from its replies and kept for the client's life.
//
//     auto client = xpico::XpicoClient::create(address);
//     auto config = co_await client->config();            // the unit name file
//     co_await client->configure(networks, access_point);  // a configuration upload
//
// Every operation runs inside the caller's task, starts none of its own and may run at the same
// time as others on the same client; the client must outlive the operations awaited on it. A
// caller's own time limit (cancellation) drops an operation wherever it stands and leaves the
// client usable. Nothing throws; failures are Error values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "client/error.hpp"
#include "client/xpico/reads.hpp"
#include "client/xpico/records.hpp"

namespace kavrel::client::xpico {

// The module's factory web password, used when no password is given. A build setting.
extern const std::string_view DEFAULT_PASSWORD;

inline constexpr std::uint16_t DEFAULT_PORT = 80;
inline constexpr std::string_view DEFAULT_USER = "admin";
inline constexpr std::string_view FORM_CONTENT_TYPE = "application/x-www-form-urlencoded";

enum class Method : std::uint8_t { Get, Post, Put };

// "GET", "POST", "PUT".
std::string_view method_name(Method method);

// Limits and waits of a client; tests shorten them.
struct XpicoOptions {
    Duration connect_timeout = std::chrono::seconds(5);
    // The unit name file, read and written.
    Duration name_file_timeout = std::chrono::seconds(5);
    // Exports, scans, restarts and the login probe.
    Duration export_timeout = std::chrono::seconds(10);
    // Configuration uploads.
    Duration import_timeout = std::chrono::seconds(15);
    // Replies beyond these sizes are refused rather than read.
    std::size_t header_limit = 64 * 1024;
    std::size_t body_limit = 8 * 1024 * 1024;
};

// A status and the reply text, whatever the status.
struct Exchange {
    std::uint16_t status = 0;
    std::string text;
};

// The login a module wants, a locked hold on it, and a reply with its body unread: the client's
// own parts (xpico/login.hpp).
struct Login;
class LoginGuard;
class Response;

// The client of one module. Copies share what was learnt about the module's login.
class XpicoClient {
  public:
    // Port 80, user "admin" and DEFAULT_PASSWORD.
    static XpicoClient create(const boost::asio::ip::address& address, XpicoOptions options = {});
    static XpicoClient with_credentials(const boost::asio::ip::address& address, std::uint16_t port,
                                        std::string user, std::string password,
                                        XpicoOptions options = {});

    // "http://192.168.1.20:80", "http://[::1]:8080": the port is always written.
    const std::string& base_url() const { return base_url_; }
    // "192.168.1.20" on port 80, "192.168.1.20:8080" otherwise.
    const std::string& host_header() const { return host_header_; }
    const std::string& user() const { return user_; }
    const XpicoOptions& options() const { return options_; }

    // --- transport and login ---

    // An exchange whose status must be from 200 to 299; any other becomes status_error.
    boost::asio::awaitable<Result<std::string>> request(Method method, std::string path,
                                                        std::string body,
                                                        std::optional<std::string> content_type,
                                                        Duration timeout) const;
    // One request with login discovery: the probe before a body goes to a module whose login
    // is not yet known, and one resend after a 401. Any status is a result.
    boost::asio::awaitable<Result<Exchange>> exchange(Method method, std::string path,
                                                      std::string body,
                                                      std::optional<std::string> content_type,
                                                      Duration timeout) const;

    // --- writes ---

    // Uploads one record body (groups and closing tag; the header is added here).
    boost::asio::awaitable<Result<void>> import_config(std::string record_body) const;
    // Builds and uploads a record; sends nothing when there is nothing to write. An absent
    // list leaves the saved networks alone; a given one replaces them all.
    boost::asio::awaitable<Result<void>> configure(std::optional<std::vector<WlanNetwork>> networks,
                                                   AccessPointSettings access_point) const;
    // Shows or hides the access point's name (in use after the next restart).
    boost::asio::awaitable<Result<void>> set_ssid_visible(bool visible) const;
    // POSTs a form text to an export path and gives the reply text unparsed.
    boost::asio::awaitable<Result<std::string>> export_form(std::string path,
                                                            std::string form) const;
    // The whole configuration or status export, or only the groups named
    // ("Device;Access Point:ap0"): the module's document as it sent it, its bytes never made
    // into UTF-8, refused unless it may be shown as it is (check_document).
    boost::asio::awaitable<Result<Document>> export_config(std::optional<std::string> groups) const;
    boost::asio::awaitable<Result<Document>> export_status(std::optional<std::string> groups) const;
    // Asks the module to restart; falls back to the Device page's Reboot action when the
    // restart page is refused with a 4xx status. Does not wait for the module to come back.
    boost::asio::awaitable<Result<void>> reboot() const;

    // --- reads ---

    boost::asio::awaitable<Result<DeviceConfig>> config() const;
    // Writes the name file; callers read it first and keep its delay_unit.
    boost::asio::awaitable<Result<void>> set_config(DeviceConfig config) const;
    boost::asio::awaitable<Result<ModuleStatus>> module_status() const;
    boost::asio::awaitable<Result<StationStatus>> station_status() const;
    boost::asio::awaitable<Result<AccessPointConfig>> access_point_config() const;
    // Names of the saved networks, in the order of the export.
    boost::asio::awaitable<Result<std::vector<std::string>>> wlan_profiles() const;
    // Starts a scan, waits `wait`, then reads the results.
    boost::asio::awaitable<Result<std::vector<ScannedNetwork>>> scan(Duration wait) const;
    boost::asio::awaitable<Result<std::vector<ScannedNetwork>>> scan_results() const;

    // --- saved networks and access point (bodies in module_wifi.cpp) ---

    // Replaces every saved network with the list; the access point stays as it is.
    boost::asio::awaitable<Result<void>> set_networks(std::vector<WlanNetwork> networks) const;
    // Saves one network beside the others, or over the saved one of the same name; refused
    // when MAX_NETWORKS others are saved already.
    boost::asio::awaitable<Result<void>> add_network(WlanNetwork network) const;
    // Deletes one saved network and reads the list again to see it gone.
    boost::asio::awaitable<Result<void>> forget_network(std::string name) const;
    // Changes the access point's name or password; the saved networks stay as they are. The
    // settings must outlive the awaiting.
    boost::asio::awaitable<Result<void>> set_access_point(
        const AccessPointSettings& settings) const;

  private:
    friend struct LoginAccess;
    struct LoginSlot;

    // One HTTP request with the login as known now; gives the reply with its body unread.
    // The arguments must outlive the awaiting of the result.
    boost::asio::awaitable<Result<Response>> send(Method method, std::string_view path,
                                                  std::string_view body,
                                                  std::optional<std::string_view> content_type,
                                                  Duration timeout) const;
    // The Authorization value for this request, if the login asks for one. The body is hashed
    // when a Digest challenge asks for qop "auth-int".
    Result<std::optional<std::string>> credentials(Method method, std::string_view path,
                                                   std::string_view body) const;
    // Learns the login from the WWW-Authenticate values of a 401 reply, in the order received.
    Result<void> remember_login(const std::vector<std::string>& www_authenticate) const;
    // The login slot, locked.
    LoginGuard login() const;
    // An export that must be one XML document to be shown.
    boost::asio::awaitable<Result<Document>> export_document(
        std::string path, std::optional<std::string> groups) const;
    // exchange, with the reply's bytes as they came instead of made into UTF-8 text.
    boost::asio::awaitable<Result<Exchange>> exchange_bytes(Method method, std::string path,
                                                            std::string body,
                                                            std::optional<std::string> content_type,
                                                            Duration timeout) const;

    XpicoClient(boost::asio::ip::address address, std::uint16_t port, std::string user,
                std::string password, XpicoOptions options);

    boost::asio::ip::address address_;
    std::uint16_t port_;
    std::string base_url_;
    std::string host_header_;
    std::string user_;
    std::string password_;
    XpicoOptions options_;
    std::shared_ptr<LoginSlot> login_slot_;
};

// The multipart boundary of an upload made at `now`: "----kavrel" and the nanoseconds since
// 1970 in lower-case hex (0 before 1970).
std::string multipart_boundary(std::chrono::system_clock::time_point now);

// The multipart form that carries one record (header and body) to the module.
std::string multipart_body(std::string_view boundary, std::string_view record);

// "404 Not Found", "599 <unknown status code>".
std::string status_text(std::uint16_t status);

// Error::Http "POST /reboot: 404 Not Found", with ": " and the reply's page text after it when
// that text is not empty and says more than the status.
Error status_error(Method method, std::string_view path, std::uint16_t status,
                   std::string_view reply_text);

// The request was cut off after it was connected (no reply in time, reset, closed) rather
// than answered by the module: what changing the access point under this computer looks like.
// A connection that could not be made at all is not this: the request never reached the module.
bool connection_failed(const Error& error);

// The visible text of an HTML or XML page: tags dropped, white space collapsed, the entities
// &lt; &gt; &quot; &amp; decoded, control characters written as printable() writes them, cut to
// 200 characters and "…".
std::string page_text(std::string_view text);

}  // namespace kavrel::client::xpico
