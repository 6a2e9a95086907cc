// Asio's TLS streams, compiled once for the sources that use them.
#include <boost/asio/ssl/impl/src.hpp>
