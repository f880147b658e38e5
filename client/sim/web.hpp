// The simulated Wi-Fi module of a simulated unit: a small HTTP/1.1 server that answers the paths
// of the module's web interface that the Wi-Fi module client uses, with the same records, so
// that the Wi-Fi views and commands run without hardware. It asks for no login, keeps its state
// in memory only (the unit name file, its own access point, up to four saved networks, the
// network it has joined) and sees three fixed networks.
//
//     auto unit = std::make_shared<SharedWebUnit>(WebUnit::create("Stage left", "KAVREL-TX-0001"));
//     co_spawn(strand, serve(listener, unit, executor), ...);
//
// Every connection carries one request and gets one response; requests to one module are
// applied one at a time under the module's lock, which is never held across a wait.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <pugixml.hpp>

namespace kavrel::client::simweb {

// One network the simulated module sees around it.
struct SurveyNetwork {
    std::string_view ssid;
    std::string_view bssid;
    std::uint32_t channel;
    std::int32_t rssi;  // dBm
    std::string_view flags;
};

// What every scan lists, in this order; a restart joins the first saved network named here.
inline constexpr std::array<SurveyNetwork, 3> SURVEY_NETWORKS{{
    {"Venue Wi-Fi", "02:00:00:00:01:01", 6, -48, "WPA2"},
    {"Office", "02:00:00:00:01:02", 11, -63, "WPA2"},
    {"Guest", "02:00:00:00:01:03", 1, -79, ""},
}};

// Requests are read in chunks of this size; a head without its blank line within the limit is
// refused, and a longer body is cut at its limit.
inline constexpr std::size_t CHUNK_SIZE = 4096;
inline constexpr std::size_t HEAD_LIMIT = 65536;
inline constexpr std::size_t BODY_LIMIT = 1048576;

// One saved network.
struct Profile {
    std::string instance;      // the profile's name
    std::string network_name;  // the SSID
    std::string suite;         // as imported

    friend bool operator==(const Profile&, const Profile&) = default;
};

// The state of one simulated module.
struct WebUnit {
    std::optional<std::size_t> connected;  // index into SURVEY_NETWORKS
    std::string name;                      // of the name file
    std::string sample = "ms";             // of the name file, as the client wrote it
    std::string ssid;                      // of the module's own access point
    std::string suite = "None";
    std::string passphrase;         // never sent out
    std::vector<Profile> profiles;  // in the order saved; at most xpico::MAX_NETWORKS
    bool ap_guest = true;           // the own access point shows its name

    // A fresh module: joined to nothing, open access point, no saved network.
    static WebUnit create(std::string name, std::string ap_ssid);

    // The reboot, instant: joins the first saved network that the module sees, or none.
    void restart();
};

// A module's state as its connections share it.
struct SharedWebUnit {
    explicit SharedWebUnit(WebUnit unit) : unit(std::move(unit)) {}

    std::mutex mutex;
    WebUnit unit;
};

// One request as read off a connection.
struct Request {
    std::string method;
    std::string path;
    std::string body;

    friend bool operator==(const Request&, const Request&) = default;
};

// The group list of an export form: "Device;Access Point:ap0" as {"Device", "Access Point:ap0"}.
using Groups = std::vector<std::string>;

// & < > and the double quote as entities; the single quote stays.
std::string esc(std::string_view text);

// The list in the form's optionalGroupList field: pieces between ";", "+" read as a blank,
// trimmed, empty ones dropped; no percent-decoding. Empty without the field.
Groups groups(std::string_view body);

// Whether the list asks for the group: an empty list asks for everything; "Name:instance" asks
// for that instance only, "Name" for any.
bool wanted(const Groups& groups, std::string_view name, std::optional<std::string_view> instance);

// All character data below the first element of that name, untrimmed; nothing without one.
std::optional<std::string> text_of(const pugi::xml_node& document, std::string_view name);

// The status record of the wanted groups: Device, Access Point ap0, WLAN wlan0.
std::string export_status(std::optional<std::size_t> connected, const Groups& groups);

// The configuration record of the wanted groups: Access Point ap0, then every WLAN Profile.
std::string export_config(const WebUnit& unit, const Groups& groups);

// Applies an uploaded configuration record: saved networks, deletions, the own access point.
// The multipart framing around the record is not parsed; a record that cannot be found or
// parsed changes nothing.
void import(WebUnit& unit, std::string_view body);

// The unit name file as served.
std::string name_file(const WebUnit& unit);

// Takes name and sample from an uploaded name file; one that does not parse changes nothing.
void put_name_file(WebUnit& unit, std::string_view body);

// The scan results: every survey network.
std::string scan_list();

// The reply body of one request, or nothing when no route has this method and path. The
// caller holds the unit's lock.
std::optional<std::string> handle(WebUnit& unit, std::string_view method, std::string_view path,
                                  std::string_view body);

// The whole response: 200 with the body, or 404 with "not found".
std::string response(const std::optional<std::string>& body);

// The body length a request head announces, capped at BODY_LIMIT; 0 when it announces none.
std::size_t body_length(std::string_view head);

// Reads one request, without a time-out; nothing when the head is too long or incomplete, a
// read fails, or the method or path is missing.
boost::asio::awaitable<std::optional<Request>> read_request(boost::asio::ip::tcp::socket& stream);

// Reads one request, answers it and closes the stream.
boost::asio::awaitable<void> connection(boost::asio::ip::tcp::socket stream,
                                        std::shared_ptr<SharedWebUnit> unit);

// Accepts connections until `listener` is closed, each served by a task of its own on a strand
// of `executor`. Runs on the listener's executor, which is where the listener may be closed.
boost::asio::awaitable<void> serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                   std::shared_ptr<SharedWebUnit> unit,
                                   boost::asio::any_io_executor executor);

}  // namespace kavrel::client::simweb
