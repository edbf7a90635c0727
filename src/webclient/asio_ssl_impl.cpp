// Boost.Asio's TLS part, built once (see comm/asio_impl.cpp); it lives here
// because only this module links OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>
