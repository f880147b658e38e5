#include "cli/out.hpp"

#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "client/xpico/reads.hpp"

namespace kavrel::cli::out {

namespace {

// Writes everything, through short writes and interrupted calls; the errno of a failure.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

[[noreturn]] void give_up(int err) {
    if (err != EPIPE) {
        write_all(STDERR_FILENO, fmt::format("error: cannot write to standard output: {}\n",
                                             std::generic_category().message(err)));
    }
    // Worker threads may still be running; nothing of the process is worth tearing down.
    std::_Exit(1);
}

}  // namespace

void ignore_sigpipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

void write(std::string_view text) {
    if (const int err = write_all(STDOUT_FILENO, text)) {
        give_up(err);
    }
}

void line(std::string_view text) {
    std::string whole;
    whole.reserve(text.size() + 1);
    whole += text;
    whole += '\n';
    write(whole);
}

void document(const client::xpico::Document& document) {
    // Not through write(): the bytes of an ISO-8859-1 document are no UTF-8, and must not be
    // made into it.
    std::string whole;
    whole.reserve(document.bytes().size() + 1);
    whole += document.bytes();
    whole += '\n';
    if (const int err = write_all(STDOUT_FILENO, whole)) {
        give_up(err);
    }
}

void error(std::string_view text) {
    write_all(STDERR_FILENO, text);
}

}  // namespace kavrel::cli::out
