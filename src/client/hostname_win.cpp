/*
 * Asks for the physical machine's DNS host name; success leaves its length in `size`.
 */
#include <windows.h>

#include "client/hostname.h"

namespace qev::client {

std::string Hostname() {
  char name[256] = {};
  DWORD size = sizeof(name);
  if (!GetComputerNameExA(ComputerNamePhysicalDnsHostname, name, &size)) return "";
  return std::string(name, size);
}

}  // namespace qev::client
