// Boost.URL's sources, compiled once for the builds that use it header-only (Windows).
#include <boost/url/src.hpp>
