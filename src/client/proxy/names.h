// Proxy names as the relay knows them: a client with a user registers each proxy under the user's
// prefix, and the relay names it so in what it sends back.
#pragma once

#include <string>

namespace qev::client::proxy {

// The proxy's name as the relay knows it: the user, a point and the name when a user is set.
std::string WireName(const std::string& user, const std::string& name);
// The proxy's own name from a name the relay sent: without the prefix of the user and a point
// when it begins with it, else unchanged.
std::string StripUserPrefix(const std::string& user, const std::string& name);

}  // namespace qev::client::proxy
