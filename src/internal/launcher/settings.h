// The launcher's settings: the run settings of one `Launcher` (`Config`, filled by the entry
// point from the command line, launcher.json and key generation) and the build settings (values
// the build supplies as CMake settings).
//
// Both are plain values; copy them freely between tasks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qev::launcher {

struct Config {
  std::string APIBaseURL;            // base address of the service API
  std::string Key;                   // the device KEY
  std::string AppVerificationToken;  // the decoded app verification token
  std::string QEVSAddr;              // relay server address (command line or key generation)
  int QEVSPort = 0;                  // relay server port (command line or key generation)
  std::string Token;                 // relay token (command line or key generation)
  std::string TLSCA;                 // CA certificate file for the relay connection
  std::string TLSServerName;         // TLS server name for the relay connection
  bool QEVSAddrOverride = false;     // the relay address was given on the command line
  bool QEVSPortOverride = false;     // a non-zero relay port was given on the command line
  bool TokenOverride = false;        // the relay token was given on the command line
};

struct BuildSettings {
  std::string AppVerificationTokenEncoded;  // Base64 of the token XORed with the key below
  std::vector<uint8_t> AppVerificationKey;  // 32 bytes
  std::string DefaultAPIBaseURL;            // when -api is not given
  std::string LocalAPIBaseURL;              // the local test address named in -api's help
  std::string WebsiteNewTunnelURL;          // the website's page for new tunnels
  std::string DefaultTLSServerName;         // written when no TLS server name is configured
};

// The settings this program was built with.
const BuildSettings& DefaultBuildSettings();

}  // namespace qev::launcher
