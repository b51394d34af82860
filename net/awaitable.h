#pragma once
// The completion token of net/'s Asio calls: an error comes back as a value beside
// the result instead of as an exception.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarno::net {

inline constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tarno::net
