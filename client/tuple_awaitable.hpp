// The completion token for an awaited operation whose failure is part of the result: the
// coroutine gets (error_code, results...) and decides, instead of catching an exception.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavrel::client {

inline constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace kavrel::client
