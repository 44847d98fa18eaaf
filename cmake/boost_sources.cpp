// Boost.JSON and Boost.URL compiled from their single-file sources, for builds without the
// system's compiled Boost libraries (the Windows cross build).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
