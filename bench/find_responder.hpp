// A host that answers every discovery query with many answers, each from an address of its own
// in 127.100.0.0/16, as a host answering for addresses that are no units would: for the
// benchmarks of a search that hears thousands of answers. It listens on 127.0.0.1 only; a search
// that sends its query there and nowhere else hears it.
//
//     FindResponder responder(2000);
//     options.targets = {responder.endpoint()};   // and port 0: the responder's own port
//
// Made `fresh`, it answers each query from addresses it has not used before, as a host that
// makes up new ones every time: searching again never finds the same units.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>

#include "client/discovery.hpp"
#include "proto/discovery.hpp"

namespace kavrel::bench {

// Answers every discovery query it hears with `n` answers, each from its own address in
// 127.100.0.0/16: the kernel sends from any loopback address it is told to. The answers go out
// at about the pace a busy network carries them, so that what the search drops is its own doing.
// Fresh answers go on past 127.100.255.255, still in 127.0.0.0/8.
class FindResponder {
  public:
    explicit FindResponder(int n, bool fresh = false) : n_(n), fresh_(fresh) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            std::perror("responder");
            std::exit(1);
        }
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FindResponder() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    kavrel::client::UdpEndpoint endpoint() const {
        return {boost::asio::ip::address_v4::loopback(), port_};
    }
    long sent() const { return sent_; }

  private:
    static constexpr auto PACE = std::chrono::microseconds(8);

    void run() {
        std::array<std::uint8_t, 64> buffer{};
        while (!stop_) {
            pollfd wanted{fd_, POLLIN, 0};
            if (poll(&wanted, 1, 100) <= 0) {
                continue;
            }
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const auto got = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &length);
            if (got > 0 && kavrel::proto::discovery::is_query({buffer.data(), std::size_t(got)})) {
                answer(from);
            }
        }
    }

    void answer(const sockaddr_in& to) {
        auto next = std::chrono::steady_clock::now();
        const std::uint32_t first = std::exchange(next_, fresh_ ? next_ + std::uint32_t(n_) : 0);
        for (int i = 0; i < n_ && !stop_; ++i) {
            const std::uint32_t host =
                (127u << 24) | (100u << 16) | std::uint32_t(first + std::uint32_t(i) + 1);
            kavrel::proto::discovery::Mac mac{
                0x00, 0x80, 0xA3, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)};
            auto datagram = kavrel::proto::discovery::answer(mac);
            iovec io{datagram.data(), datagram.size()};
            alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
            msghdr message{};
            message.msg_name = const_cast<sockaddr_in*>(&to);
            message.msg_namelen = sizeof to;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = IPPROTO_IP;
            header->cmsg_type = IP_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_spec_dst.s_addr = htonl(host);
            std::memcpy(CMSG_DATA(header), &info, sizeof info);
            if (sendmsg(fd_, &message, 0) > 0) {
                ++sent_;
            }
            next += PACE;
            std::this_thread::sleep_until(next);
        }
    }

    int n_;
    bool fresh_;
    std::uint32_t next_ = 0;  // the first address of the next answers, past 127.100.0.0
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> sent_{0};
    std::thread thread_;
};

}  // namespace kavrel::bench
