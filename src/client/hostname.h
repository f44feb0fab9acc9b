// The machine's host name, as the login reports it.
#pragma once

#include <string>

namespace qev::client {

// The host name; empty when it cannot be read.
std::string Hostname();

}  // namespace qev::client
