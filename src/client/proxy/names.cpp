/*
 * Adds and strips the user's prefix: with user "u", "web" becomes "u.web", and "u.u.web" loses
 * just its first "u.".
 */
#include "client/proxy/names.h"

namespace qev::client::proxy {

std::string WireName(const std::string& user, const std::string& name) {
  return user.empty() ? name : user + "." + name;
}

std::string StripUserPrefix(const std::string& user, const std::string& name) {
  if (user.empty()) return name;
  const std::string prefix = user + ".";
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

}  // namespace qev::client::proxy
