#include "cli/out.hpp"

#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "client/text.hpp"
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

void write_out(std::string_view text) {
    if (const int err = write_all(STDOUT_FILENO, text)) {
        give_up(err);
    }
}

}  // namespace

void ignore_sigpipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

void write(std::string_view text) {
    write_out(client::printable_lines(text));
}

void line(std::string_view text) {
    auto whole = client::printable_lines(text);
    whole += '\n';
    write_out(whole);
}

void error(std::string_view text) {
    write_all(STDERR_FILENO, client::printable_lines(text));
}

void document(const client::xpico::Document& document) {
    // Not through the guard: an ISO-8859-1 document's bytes are no UTF-8, and must not be made
    // into it. Only the client's check makes a Document, so nothing unchecked comes this way.
    std::string whole;
    whole.reserve(document.bytes().size() + 1);
    whole += document.bytes();
    whole += '\n';
    write_out(whole);
}

}  // namespace kavrel::cli::out
