// What the Wi-Fi procedure tests share: networks and plans, texts of reports, and a scripted
// module on 127.0.0.1 that keeps its saved networks and access point the way a module does.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "client/text.hpp"
#include "client/xpico.hpp"
#include "client/xpico/wifi.hpp"
#include "tests/support/http_test_server.hpp"
#include "xpico_test_util.hpp"

namespace kavrel::test::wifi_module {

namespace asio = boost::asio;
namespace xpico = kavrel::client::xpico;
namespace wifi = kavrel::client::wifi;
using kavrel::client::Error;
using kavrel::test::Answer;
using kavrel::test::HttpRequest;
using kavrel::test::HttpTestServer;
using wifi::RestartOutcome;
using wifi::WifiOverview;
using wifi::WifiPlan;
using wifi::WifiReport;
using xpico::AccessPointSettings;
using xpico::WlanNetwork;
using xpico::XpicoClient;
using namespace kavrel::test::xpico_client;
using namespace std::chrono_literals;

using Names = std::vector<std::string>;

// The default passphrase has 9 characters, inside the 8 to 63 that plan validation accepts, so a
// network made from a name alone passes its own check. An explicit "" is passed on as it is.
inline WlanNetwork net(std::string name, std::string passphrase = "secret123") {
    return WlanNetwork::wpa2(std::move(name), std::move(passphrase));
}

// Order and repeats are kept, which lets a test build a list that names one network twice. No
// names give an empty list.
inline std::vector<WlanNetwork> nets(const Names& names) {
    std::vector<WlanNetwork> out;
    for (const auto& name : names) {
        out.push_back(net(name));
    }
    return out;
}

// Starts from a default plan, which by itself validates as "nothing to change", and lets the
// caller set just the fields its case is about. The change runs once, before the plan is returned,
// so lambdas passed here may capture locals by reference.
template <typename Change>
inline WifiPlan with(Change change) {
    WifiPlan plan;
    change(plan);
    return plan;
}

inline WifiPlan replacing(const Names& names) {
    return with([&](WifiPlan& p) { p.networks = nets(names); });
}

// The network is moved out of the parameter through a reference capture; that works because `with`
// calls the lambda a single time, while the parameter is still alive.
inline WifiPlan adding(WlanNetwork network) {
    return with([&](WifiPlan& p) { p.add = std::move(network); });
}

// An empty name still sets the field: the plan then asks to forget "", which differs from a plan
// that forgets nothing.
inline WifiPlan forgetting(std::string name) {
    return with([&](WifiPlan& p) { p.forget = std::move(name); });
}

// Present text is quoted and an absent one is the bare word none, so a network called none cannot
// be mistaken for a missing value in a failure message.
inline std::string describe(const std::optional<std::string>& text) {
    return text ? kavrel::client::quoted(*text) : "none";
}

// Every field goes into one line, so two reports can be compared as text and a mismatch shows the
// whole report. The brackets keep an empty saved list apart from one that was not read, which
// prints as none.
inline std::string describe(const WifiReport& report) {
    return fmt::format(
        "on_network {}, saved {}, restart {}, ap_checked {}, disconnected {}",
        describe(report.on_network),
        report.saved
            ? "[" + kavrel::client::listed_names(*report.saved, kavrel::client::Listed::Quoted) +
                  "]"
            : "none",
        wifi::debug(report.restart), report.ap_checked, report.disconnected);
}

// Success and failure both become plain text, so one string comparison covers either outcome.
inline std::string describe(const kavrel::client::Result<WifiReport>& result) {
    return result ? describe(*result) : result.error().message();
}

// Takes the fields in the order `describe` prints them. The last two arguments are both bool, so
// swapping them compiles without complaint.
inline WifiReport report_of(std::optional<std::string> on_network, std::optional<Names> saved,
                            RestartOutcome restart, bool ap_checked, bool disconnected) {
    WifiReport report;
    report.on_network = std::move(on_network);
    report.saved = std::move(saved);
    report.restart = std::move(restart);
    report.ap_checked = ap_checked;
    report.disconnected = disconnected;
    return report;
}

inline const RestartOutcome NOT_NEEDED{RestartOutcome::NotNeeded{}};
inline const RestartOutcome RESTARTED{RestartOutcome::Restarted{}};
inline const RestartOutcome SKIPPED{RestartOutcome::Skipped{}};
inline const RestartOutcome NEEDS_MANUAL{RestartOutcome::NeedsManual{}};

// --- the scripted module ---

// What a request asks of the module, by path and form.
inline std::string kind_of(const HttpRequest& r) {
    // Bodies are compared whole, not searched: a request for the same groups in another order or
    // with one more group matches none of these and falls through to the method and path at the
    // end.
    if (r.target == "/export/status") {
        if (r.body == "optionalGroupList=Device") {
            return "probe";
        }
        if (r.body == "optionalGroupList=Device;Access Point:ap0") {
            return "module status";
        }
        if (r.body == "optionalGroupList=WLAN:wlan0") {
            return "station";
        }
    }
    if (r.target == "/export/config") {
        if (r.body == "optionalGroupList=Access Point:ap0") {
            return "access point";
        }
        if (r.body == "optionalGroupList=WLAN Profile") {
            return "profiles";
        }
    }
    // Uploads and reboots are told by path alone; what an upload contains is looked at later, in
    // `apply_import`.
    if (r.target == "/import/config") {
        return "import";
    }
    if (r.target == "/reboot") {
        return "reboot";
    }
    // An unrecognised request keeps a readable name, such as "GET /x", so it shows up in `kinds()`
    // while `handle` answers it with 404.
    return r.method + " " + r.target;
}

// An absent value leaves the whole item out, while an empty string gives an item with an empty
// value; tests use both to imitate what a module may report. Only the value is escaped, so element
// and item names must be plain XML text.
inline std::string value_item(std::string_view element, std::string_view name,
                              const std::optional<std::string>& value) {
    if (!value) {
        return "";
    }
    return fmt::format(R"(<{0} name="{1}"><value>{2}</value></{0}>)", element, name,
                       xpico::xml_escape(*value));
}

// The instance attribute carries the network name and is escaped, so names with quotes or
// ampersands survive. Passphrases are not part of the export.
inline std::string profiles_xml(const Names& names) {
    std::string out = std::string(xpico::RECORD_HEADER);
    for (const auto& name : names) {
        out += fmt::format(R"(<configgroup name="WLAN Profile" instance="{}"><configitem )"
                           R"(name="Basic"><value name="State">Enabled</value></configitem>)"
                           R"(</configgroup>)",
                           xpico::xml_escape(name));
    }
    return out + std::string(xpico::RECORD_END);
}

// A module that keeps its saved networks and access point and changes them as uploads say.
class FakeModule {
  public:
    struct Profile {
        std::string name;
        std::string passphrase;
    };

    // Tests touch the public fields without taking the mutex, so set them before a request is sent
    // and read them after it has been answered.
    std::vector<Profile> profiles;
    std::optional<std::string> ap_ssid = "Unit-AP";
    std::optional<std::string> ap_suite = "WPA2";
    // Filled by an upload and never exported by `handle`; a test reads it here to see which
    // passphrase arrived.
    std::optional<std::string> ap_passphrase;
    xpico::StationStatus station{"Connected", std::nullopt, std::nullopt};
    // The build date carries a time of day on purpose: the overview test expects the date alone to
    // come out.
    xpico::ModuleStatus status{"Aug 12 2016 (09:30:00)", "6"};
    // Firmware that accepts the control deleting one profile and keeps the profile.
    bool ignores_forget = false;
    // Firmware that accepts access-point changes and keeps its old settings.
    bool ignores_access_point = false;
    // Replaces the module's answer to the nth request (from 1) of a kind; the module's state
    // stays as it was.
    std::function<std::optional<Answer>(const std::string& kind, int nth)> script;

    // Takes no lock, so call it before requests start. Unlike an upload, it does not fold repeated
    // names into one profile.
    void keep(const Names& names) {
        profiles.clear();
        for (const auto& name : names) {
            profiles.push_back({name, "secret123"});
        }
    }

    // The lock is held for the whole request, including the call to `script`. A script must
    // therefore not call `kinds()` or `names()`, which would lock the same non-recursive mutex
    // again.
    Answer handle(const HttpRequest& r) {
        std::lock_guard lock(mutex_);
        const auto kind = kind_of(r);
        // A kind seen for the first time starts from zero, so its first request is number 1.
        // Probes are counted too, although they are left out of `kinds_`.
        const int nth = ++counts_[kind];
        if (kind != "probe") {
            kinds_.push_back(kind);
        }
        // Runs after the request is recorded and before any state changes: a scripted answer to an
        // import still appears in `kinds()`, but the upload is not applied. Returning nullopt
        // leaves the request to the normal answers below.
        if (script) {
            if (auto answer = script(kind, nth)) {
                return *answer;
            }
        }
        if (kind == "probe") {
            return Answer::reply(200, "<statusrecord/>");
        }
        if (kind == "module status") {
            return Answer::reply(200,
                                 "<statusrecord><statusgroup name=\"Device\">" +
                                     value_item("statusitem", "Build Date", status.build_date) +
                                     "</statusgroup><statusgroup name=\"Access Point\" "
                                     "instance=\"ap0\">" +
                                     value_item("statusitem", "Channel", status.channel) +
                                     "</statusgroup></statusrecord>");
        }
        if (kind == "station") {
            return Answer::reply(
                200, "<statusrecord><statusgroup name=\"WLAN\" instance=\"wlan0\">" +
                         value_item("statusitem", "Connection State", station.connection_state) +
                         value_item("statusitem", "SSID", station.ssid) +
                         value_item("statusitem", "BSSID", station.bssid) +
                         "</statusgroup></statusrecord>");
        }
        if (kind == "access point") {
            return Answer::reply(200, std::string(xpico::RECORD_HEADER) +
                                          "<configgroup name=\"Access Point\" instance=\"ap0\">" +
                                          value_item("configitem", "SSID", ap_ssid) +
                                          value_item("configitem", "Suite", ap_suite) +
                                          "</configgroup></configrecord>");
        }
        if (kind == "profiles") {
            return Answer::reply(200, profiles_xml(names_locked()));
        }
        // The upload is applied before the reply goes out, so a read sent after the answer sees
        // the new state. The answer is the same success page when one of the ignore flags has
        // dropped a change, which is how a test gets a module that accepts without obeying.
        if (kind == "import") {
            apply_import(r.body);
            return Answer::reply(200, "<html><body>Import successful</body></html>");
        }
        if (kind == "reboot") {
            return Answer::reply(200, "<html><body>Please wait while the device reboots</body>");
        }
        return Answer::reply(404, "");
    }

    // Every request but the login probes, in arrival order.
    std::vector<std::string> kinds() const {
        std::lock_guard lock(mutex_);
        return kinds_;
    }
    Names names() const {
        std::lock_guard lock(mutex_);
        return names_locked();
    }

  private:
    // For callers that already hold the mutex, such as `handle`; `names()` is the entry that locks
    // first.
    Names names_locked() const {
        Names out;
        for (const auto& p : profiles) {
            out.push_back(p.name);
        }
        return out;
    }

    // Cuts the record out of the upload body and applies its groups in document order. Order
    // matters: a group that deletes all profiles followed by profile groups replaces the list,
    // whereas profile groups alone add to it or update it.
    void apply_import(const std::string& body) {
        const auto start = body.find("<?xml");
        const auto end = body.rfind(xpico::RECORD_END);
        if (start == std::string::npos || end == std::string::npos) {
            ADD_FAILURE() << "no record in the upload: " << body;
            return;
        }
        // `end` is where the closing tag begins, so its length is added to keep the tag. With
        // start 100, end 400 and a tag of, say, 15 characters, the slice is 315 characters long.
        auto doc = xpico::parse_xml(body.substr(start, end + xpico::RECORD_END.size() - start));
        if (!doc) {
            ADD_FAILURE() << doc.error().message();
            return;
        }
        for (const auto group : doc->child("configrecord").children("configgroup")) {
            const std::string_view name = group.attribute("name").value();
            if (name == "XML Import Control") {
                for (const auto control : group.children("configitem")) {
                    const std::string_view control_name = control.attribute("name").value();
                    // Clearing the list works whatever `ignores_forget` says; the flag covers only
                    // the deletion of a single profile.
                    if (control_name == "Delete WLAN Profiles") {
                        profiles.clear();
                    } else if (control_name == "WLAN Profile delete" && !ignores_forget) {
                        const std::string gone =
                            control.find_child_by_attribute("value", "name", "name").text().get();
                        // Names must match exactly, letter case included, and deleting a name that
                        // is not saved changes nothing.
                        std::erase_if(profiles, [&](const Profile& p) { return p.name == gone; });
                    }
                }
            } else if (name == "WLAN Profile") {
                const std::string instance = group.attribute("instance").value();
                // The whole subtree is searched, so the passphrase is found however deep it is
                // nested. A group without one yields an empty node, whose text is "", and the
                // profile is stored with an empty passphrase.
                const std::string passphrase =
                    group
                        .find_node([](const pugi::xml_node& n) {
                            return std::string_view(n.name()) == "value" &&
                                   std::string_view(n.attribute("name").value()) ==
                                       "WPAx Passphrase";
                        })
                        .text()
                        .get();
                // A known name gets the new passphrase and keeps its place in the list; a new name
                // goes to the end. This fixes the order in which names are exported later.
                auto it = std::find_if(profiles.begin(), profiles.end(),
                                       [&](const Profile& p) { return p.name == instance; });
                if (it != profiles.end()) {
                    it->passphrase = passphrase;
                } else {
                    profiles.push_back({instance, passphrase});
                }
            } else if (name == "Access Point" && !ignores_access_point) {
                // Items missing from the upload leave their settings alone, so a change of name
                // does not disturb the suite or the passphrase.
                for (const auto item : group.children("configitem")) {
                    const std::string_view item_name = item.attribute("name").value();
                    const std::string value = item.child("value").text().get();
                    if (item_name == "SSID") {
                        ap_ssid = value;
                    } else if (item_name == "Suite") {
                        ap_suite = value;
                    } else if (item_name == "Passphrase") {
                        ap_passphrase = value;
                    }
                }
            }
        }
    }

    // Mutable so that the const readers `kinds()` and `names()` can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> kinds_;
    std::map<std::string, int> counts_;
};

// A scripted module on a server of its own and a client for it.
struct Unit {
    // The handler keeps a pointer to this object, so a Unit has to stay where it was built for as
    // long as its server runs.
    explicit Unit(xpico::XpicoOptions options = {})
        : server([this](const HttpRequest& r) { return module.handle(r); }),
          client(client_for(server, options)) {}

    // Members are built in this order and destroyed in reverse: the module exists before the
    // server can hand it a request and outlives it, and the client is made from a server that is
    // already there.
    FakeModule module;
    HttpTestServer server;
    XpicoClient client;
};

inline Answer refused(unsigned status) {
    return Answer::reply(status, "");
}

}  // namespace kavrel::test::wifi_module
