/*
 * Fetches feeds and releases over HTTP through a libcurl that is opened at run time. The public
 * functions first get the shared function table from curl(), which loads and initialises the
 * library on first use. A fetch is a loop: inspect parses and judges one location, fetch_once
 * makes one request for it, and a redirect sends its target back to inspect. During a request
 * libcurl calls on_progress and on_body, which share a Transfer with fetch_once and leave in it
 * the reason when they end the transfer. Errors travel upwards as text in std::expected.
 */
#include "gui/backend/update/transport.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

// The calls below go through pointers to the library's functions; the header's type-checking
// macros would stand in their way.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "client/text.hpp"
#include "gui/backend/update/builtin.hpp"
#include "gui/backend/update/feed.hpp"

namespace kavrel::gui::update {

namespace {

// libcurl is loaded the first time something is fetched, never at start. Linked into the
// executable, it and the thirty libraries it needs would be loaded at every start of the command
// line too, for some 25 ms each time. Loaded privately (RTLD_LOCAL) it also keeps to the shared
// OpenSSL it was built with, apart from the static one the rest of the program uses.
struct Curl {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_version_info) version_info = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_strerror) url_strerror = nullptr;
    decltype(&curl_free) free = nullptr;
};

// CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR came with 7.85.0.
constexpr unsigned OLDEST_CURL = 0x075500;

// The pointer's type is deduced from the field, which takes it from the curl header, so the cast
// follows the declared signature. The name is plain text, though: a name paired with the wrong
// field still compiles.
template <typename F>
bool bind(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

// The order matters: all functions are bound before the first is called, and the version is judged
// before global initialisation. On success the library handle stays open for the rest of the
// process, because the table's pointers lead into it.
std::expected<Curl, std::string> load_curl() {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return std::unexpected(fmt::format("libcurl cannot be loaded: {}", dlerror()));
    }
    Curl c;
    const bool bound =
        bind(library, "curl_global_init", c.global_init) &&
        bind(library, "curl_version_info", c.version_info) &&
        bind(library, "curl_easy_init", c.easy_init) &&
        bind(library, "curl_easy_cleanup", c.easy_cleanup) &&
        bind(library, "curl_easy_setopt", c.easy_setopt) &&
        bind(library, "curl_easy_perform", c.easy_perform) &&
        bind(library, "curl_easy_getinfo", c.easy_getinfo) &&
        bind(library, "curl_easy_strerror", c.easy_strerror) && bind(library, "curl_url", c.url) &&
        bind(library, "curl_url_cleanup", c.url_cleanup) &&
        bind(library, "curl_url_set", c.url_set) && bind(library, "curl_url_get", c.url_get) &&
        bind(library, "curl_url_strerror", c.url_strerror) && bind(library, "curl_free", c.free);
    if (!bound) {
        return std::unexpected("libcurl lacks functions that updates need");
    }
    // The version number holds one byte for each part: 0x075500 is 7, 0x55 = 85 and 0, so 7.84.0
    // (0x075400) is refused and 7.85.0 passes. The TLS feature bit is checked apart from it, since
    // a new enough libcurl may be built without TLS.
    const auto* info = c.version_info(CURLVERSION_NOW);
    if (info == nullptr || info->version_num < OLDEST_CURL ||
        (info->features & CURL_VERSION_SSL) == 0) {
        return std::unexpected(
            fmt::format("libcurl {} cannot serve updates: 7.85 or later with TLS is needed",
                        info != nullptr ? info->version : "?"));
    }
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return std::unexpected("libcurl cannot be initialised");
    }
    return c;
}

// The static is initialised once even when several threads arrive together, so global_init is not
// run concurrently from here. A failure is kept too: later calls return the same error without
// trying again. The pointer handed out stays valid until the process's statics are destroyed.
std::expected<const Curl*, std::string> curl() {
    static const auto loaded = load_curl();
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    return &*loaded;
}

// Owns one libcurl URL handle and frees it at the end, hence no copies: two owners would free it
// twice. Locations are judged with the parser of the library that later fetches them, so both read
// a location alike.
class Url {
  public:
    // The handle is null when libcurl runs out of memory; set() reports that, and cleaning up a
    // null handle does nothing.
    explicit Url(const Curl& lib) : lib_(lib), handle_(lib.url()) {}
    Url(const Url&) = delete;
    Url& operator=(const Url&) = delete;
    ~Url() { lib_.url_cleanup(handle_); }

    // Sets the whole location; a relative one is resolved against the location already set.
    std::expected<void, std::string> set(std::string_view location) {
        if (handle_ == nullptr) {
            return std::unexpected("out of memory");
        }
        // libcurl takes a C string, so text after a NUL would silently be dropped and a shorter
        // location judged than the one given.
        if (location.find('\0') != std::string_view::npos) {
            return std::unexpected("it holds a NUL byte");
        }
        // The view need not end in a NUL, hence the temporary string, which lives until the call
        // returns. With no flags set, libcurl does not guess a missing scheme.
        const auto code = lib_.url_set(handle_, CURLUPART_URL, std::string(location).c_str(), 0);
        if (code != CURLUE_OK) {
            return std::unexpected(lib_.url_strerror(code));
        }
        return {};
    }

    // None when the part is absent or cannot be produced. The text belongs to libcurl's allocator,
    // so it is copied and given back with curl_free.
    std::optional<std::string> get(CURLUPart part) const {
        char* text = nullptr;
        if (lib_.url_get(handle_, part, &text, 0) != CURLUE_OK || text == nullptr) {
            return std::nullopt;
        }
        std::string out(text);
        lib_.free(text);
        return out;
    }

  private:
    const Curl& lib_;
    CURLU* handle_;
};

std::string invalid(std::string_view location, std::string_view why) {
    return fmt::format("{} is not a valid location: {}", client::quoted(redact_location(location)),
                       why);
}

// A location that passed inspect, as libcurl writes it back. The loopback flag travels along so
// that fetch_once need not work it out again for its choice of proxy.
struct Checked {
    std::string location;
    bool loopback = false;
};

// Works on literal addresses and looks up no names: "localhost" fails to parse and counts as not
// loopback. libcurl returns an IPv6 host in brackets, which make_address does not take, so "[::1]"
// becomes "::1" first.
bool is_loopback_host(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

// The one gate for locations, used by check_location and for each hop of fetch. https passes with
// any host; http needs a loopback host; other schemes are refused. A part that cannot be read
// counts as empty text and so fails the scheme test.
std::expected<Checked, std::string> inspect(const Curl& lib, std::string_view location) {
    Url url(lib);
    if (auto set = url.set(location); !set) {
        return std::unexpected(invalid(location, set.error()));
    }
    const auto scheme = url.get(CURLUPART_SCHEME).value_or("");
    const auto host = url.get(CURLUPART_HOST).value_or("");
    const bool loopback = is_loopback_host(host);
    if (scheme != "https" && !(scheme == "http" && loopback)) {
        return std::unexpected(
            fmt::format("{} is neither https nor plain http to a loopback address",
                        client::quoted(redact_location(location))));
    }
    auto normal = url.get(CURLUPART_URL);
    if (!normal) {
        return std::unexpected(invalid(location, "it cannot be written back"));
    }
    return Checked{std::move(*normal), loopback};
}

using Clock = std::chrono::steady_clock;

// Drops needless decimals: 30000 ms gives "30 s" and 1500 ms gives "1.5 s".
std::string as_seconds(std::chrono::milliseconds time) {
    return fmt::format("{:g} s", static_cast<double>(time.count()) / 1000);
}

// The state of one request, reached by the callbacks through a plain pointer. It lives on
// fetch_once's stack, and easy_perform runs the callbacks on the calling thread, so no lock is
// needed. The silence clock starts afresh with each request, while the deadline is handed in and
// spans all redirects.
struct Transfer {
    const Curl& lib;
    CURL* easy;
    const BodySink& sink;
    const TransportOptions& options;
    Clock::time_point deadline;
    std::optional<std::string> error;
    curl_off_t received = 0;
    Clock::time_point last_byte = Clock::now();
};

// libcurl's own low-speed limit averages over several seconds, so a server that sent a little
// and then fell silent would hold a transfer far longer than asked.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (transfer.options.stop.stop_requested()) {
        transfer.error = "the transfer was stopped";
        return 1;
    }
    // A server that drips a byte now and then is never silent for long.
    if (now >= transfer.deadline) {
        transfer.error = fmt::format("the transfer did not end within {}",
                                     as_seconds(transfer.options.deadline));
        return 1;
    }
    // Any change in the count restarts the silence clock. With the default of 30 s, a count last
    // changed at second 10 ends the transfer at the first call from second 40 on.
    if (received != transfer.received) {
        transfer.received = received;
        transfer.last_byte = now;
        return 0;
    }
    if (now - transfer.last_byte < transfer.options.stall_timeout) {
        return 0;
    }
    transfer.error =
        fmt::format("the server sent nothing for {}", as_seconds(transfer.options.stall_timeout));
    return 1;
}

// libcurl passes 1 as the second argument, so `size` is the chunk's length in bytes. Returning
// another number than that makes libcurl end the transfer.
std::size_t on_body(char* data, std::size_t, std::size_t size, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    long status = 0;
    transfer.lib.easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    // The body of a redirect or of an error page is nobody's business.
    if (status < 200 || status > 299) {
        // Claiming the bytes as taken lets the request finish normally, so that fetch can still
        // read its status and redirect target.
        return size;
    }
    // An exception must not pass through libcurl's C frames, so one thrown by the sink becomes an
    // error text here.
    try {
        if (auto taken = transfer.sink(std::string_view(data, size)); !taken) {
            transfer.error = std::move(taken.error());
            return 0;
        }
    } catch (const std::exception& e) {
        transfer.error = e.what();
        return 0;
    }
    return size;
}

struct Answer {
    long status = 0;
    std::optional<std::string> redirect;
};

// Makes exactly one request and reports a 3xx or error status as an Answer, not as a failure;
// fetch decides what it means.
std::expected<Answer, std::string> fetch_once(const Curl& lib, const Checked& target,
                                              const BodySink& sink, const TransportOptions& options,
                                              Clock::time_point deadline) {
    std::unique_ptr<CURL, decltype(lib.easy_cleanup)> easy(lib.easy_init(), lib.easy_cleanup);
    if (!easy) {
        return std::unexpected("libcurl cannot start a transfer");
    }
    Transfer transfer{lib, easy.get(), sink, options, deadline, std::nullopt};
    std::array<char, CURL_ERROR_SIZE> error{};
    const auto user_agent = fmt::format("kavrel/{}", APP_VERSION);
    const std::string ca_file = options.ca_file ? options.ca_file->string() : "";
    auto* h = easy.get();
    lib.easy_setopt(h, CURLOPT_URL, target.location.c_str());
    // Keeps libcurl from using signals for timeouts, which would be unsafe with transfers on
    // several threads. The L suffixes and casts matter as well: easy_setopt is variadic and reads
    // a long or a pointer, whatever was passed.
    lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are left to fetch, so that each target goes through inspect before it is
    // contacted.
    lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                    static_cast<long>(options.connect_timeout.count()));
    // libcurl calls the progress function only when progress is switched on; without this line
    // neither a stop, nor the deadline, nor the silence limit would take effect.
    lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    lib.easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    lib.easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    lib.easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
    lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    lib.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (options.ca_file) {
        lib.easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
        // Clears the default certificate directory, whose authorities would otherwise be accepted
        // beside those of the given file.
        lib.easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // A proxy from the environment must not carry traffic meant for this machine elsewhere.
    if (target.loopback) {
        lib.easy_setopt(h, CURLOPT_PROXY, "");
    }
    const auto code = lib.easy_perform(h);
    // Looked at before libcurl's code, which would only say that a callback aborted or a write
    // failed, not why.
    if (transfer.error) {
        return std::unexpected(std::move(*transfer.error));
    }
    if (code != CURLE_OK) {
        return std::unexpected(error[0] != '\0' ? std::string(error.data())
                                                : std::string(lib.easy_strerror(code)));
    }
    Answer answer;
    lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    const char* redirect = nullptr;
    // With following switched off, libcurl gives here the target it would have gone to, already
    // made absolute. The text belongs to the handle and is copied before that is freed.
    if (lib.easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
        answer.redirect = redirect;
    }
    return answer;
}

}  // namespace

// Contacts no server, but does load libcurl, so it can also fail because the library is missing or
// too old.
std::expected<std::string, std::string> check_location(std::string_view location) {
    const auto lib = curl();
    if (!lib) {
        return std::unexpected(lib.error());
    }
    auto checked = inspect(**lib, location);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    return std::move(checked->location);
}

// Sets both on one handle, so the second is resolved against the first: a base path /a/feed with
// reference "b" gives /a/b, and an absolute reference replaces the base. The scheme and host rule
// is not applied here; fetch applies it through inspect.
std::expected<std::string, std::string> resolve_location(std::string_view base,
                                                         std::string_view reference) {
    const auto lib = curl();
    if (!lib) {
        return std::unexpected(lib.error());
    }
    Url url(**lib);
    if (auto set = url.set(base); !set) {
        return std::unexpected(invalid(base, set.error()));
    }
    if (auto set = url.set(reference); !set) {
        return std::unexpected(invalid(reference, set.error()));
    }
    auto resolved = url.get(CURLUPART_URL);
    if (!resolved) {
        return std::unexpected(invalid(reference, "it cannot be written back"));
    }
    return std::move(*resolved);
}

// The sink sees the body of one answer only, the 2xx one. It may already have taken pieces when an
// error is returned, so a caller must discard what it stored in that case.
std::expected<void, std::string> fetch(std::string_view location, const BodySink& sink,
                                       const TransportOptions& options) {
    const auto lib = curl();
    if (!lib) {
        return std::unexpected(lib.error());
    }
    // Fixed once before the loop, so a chain of redirects shares one time allowance instead of
    // gaining a new one at each hop.
    const auto deadline = Clock::now() + options.deadline;
    std::string next(location);
    for (int redirects = 0;; ++redirects) {
        auto target = inspect(**lib, next);
        if (!target) {
            return std::unexpected(redirects == 0 ? target.error()
                                                  : "refused a redirect: " + target.error());
        }
        auto answer = fetch_once(**lib, *target, sink, options, deadline);
        if (!answer) {
            return std::unexpected(std::move(answer.error()));
        }
        if (answer->status >= 200 && answer->status <= 299) {
            return {};
        }
        if (answer->status < 300 || answer->status > 399) {
            return std::unexpected(fmt::format("the server answered HTTP {}", answer->status));
        }
        if (!answer->redirect) {
            return std::unexpected(
                fmt::format("the server answered HTTP {} without a location", answer->status));
        }
        // Tested after the answer arrives: with a limit of 5, up to six requests are made, and a
        // sixth answer that redirects again is refused. A limit of 0 still allows the first
        // request.
        if (redirects == options.max_redirects) {
            return std::unexpected(fmt::format("more than {} redirects", options.max_redirects));
        }
        next = std::move(*answer->redirect);
    }
}

std::expected<std::string, std::string> fetch_text(std::string_view location, std::size_t limit,
                                                   const TransportOptions& options) {
    std::string body;
    auto done = fetch(
        location,
        [&](std::string_view chunk) -> std::expected<void, std::string> {
            // Tested before appending, so the body never grows beyond the limit: with a limit of
            // 10, pieces of 6 and 4 bytes fit, and one more byte ends the transfer. What had
            // arrived by then is dropped.
            if (body.size() + chunk.size() > limit) {
                return std::unexpected(fmt::format("the answer is larger than {} bytes", limit));
            }
            body.append(chunk);
            return {};
        },
        options);
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return body;
}

}  // namespace kavrel::gui::update
