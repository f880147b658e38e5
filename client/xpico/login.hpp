// The client's own parts: the login kind a module wants, the locked slot that keeps it, and a
// reply with its body unread. Only the client's files and their tests see these.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/error.hpp"
#include "client/xpico/client.hpp"
#include "client/xpico/digest.hpp"

namespace kavrel::client::xpico {

// The login kind of a module.
struct Login {
    // The module answered the login probe without asking for a login.
    struct Open {
        friend bool operator==(const Open&, const Open&) = default;
    };
    // The module asked for a login and offered no Digest challenge.
    struct Basic {
        friend bool operator==(const Basic&, const Basic&) = default;
    };
    // The module's Digest challenge, and how many answers were made to it.
    struct Digest {
        digest::Challenge challenge;
        std::uint32_t nonce_count = 0;
        friend bool operator==(const Digest&, const Digest&) = default;
    };

    std::variant<Open, Basic, Digest> value;

    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    friend bool operator==(const Login&, const Login&) = default;
};

// A reply whose head has been read and whose body has not. It holds the connection, which
// closes when the reply is dropped.
class Response {
  public:
    struct State;
    explicit Response(std::unique_ptr<State> state);
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    std::uint16_t status() const;
    // The values of every header of that name (any letter case), in the order received.
    std::vector<std::string> header_values(std::string_view name) const;
    // Reads the rest of the body within the request's deadline: its bytes as they came. Once
    // only.
    boost::asio::awaitable<Result<std::string>> read_body();
    // Closes the connection without reading further.
    void close();

  private:
    std::unique_ptr<State> state_;
};

// The login slot, locked for as long as this guard lives. Never keep one across a co_await.
class LoginGuard {
  public:
    LoginGuard(std::mutex& mutex, std::optional<Login>& login) : lock_(mutex), login_(&login) {}
    std::optional<Login>& operator*() const { return *login_; }
    std::optional<Login>* operator->() const { return login_; }

  private:
    std::unique_lock<std::mutex> lock_;
    std::optional<Login>* login_;
};

struct XpicoClient::LoginSlot {
    std::mutex mutex;
    std::optional<Login> login;
};

// The login of a client, for tests that set it, look at what was learnt or what it answers.
struct LoginAccess {
    static LoginGuard login(const XpicoClient& client) { return client.login(); }
    static Result<void> remember_login(const XpicoClient& client,
                                       const std::vector<std::string>& www_authenticate) {
        return client.remember_login(www_authenticate);
    }
    static Result<std::optional<std::string>> credentials(const XpicoClient& client, Method method,
                                                          std::string_view path,
                                                          std::string_view body) {
        return client.credentials(method, path, body);
    }
};

}  // namespace kavrel::client::xpico
