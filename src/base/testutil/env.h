// Test support: setting and removing environment variables of the test process, the same call
// on every platform. Not safe while other threads read the environment.
#pragma once

#include <cstdlib>
#include <string>

namespace qev::base::testutil {

inline void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void UnsetEnv(const std::string& name) {
#ifdef _WIN32
  // An empty value removes the variable.
  _putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace qev::base::testutil
