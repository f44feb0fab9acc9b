/*
 * Asks gethostname, keeping the last byte zero as terminator.
 */
#include <unistd.h>

#include "client/hostname.h"

namespace qev::client {

std::string Hostname() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

}  // namespace qev::client
