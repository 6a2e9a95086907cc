// Asio's compiled part, once for the whole tree: every other source sees only its
// declarations (BOOST_ASIO_SEPARATE_COMPILATION, cmake/Quorbelle.cmake).
#include <boost/asio/impl/src.hpp>
