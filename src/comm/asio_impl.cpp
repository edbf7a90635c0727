// Boost.Asio's and Boost.Beast's compiled parts, built once for the whole
// program. Every file is compiled with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION (top CMakeLists.txt), so the libraries'
// non-template functions are only declared there and defined here, instead
// of being compiled again in each file that uses them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
