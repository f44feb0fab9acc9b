/*
 * Runs a function inside a catch-all and turns an escaping exception into an error value; a normal
 * return gives no error.
 */
#include "vantik/errors/errors.h"

#include <exception>

#include "base/format.h"

namespace qev::vantik::errors {

base::Error PanicToError(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return base::Errorf("panic error: %v", std::string(e.what()));
  } catch (...) {
    return base::NewError("panic error: unknown exception");
  }
  return {};
}

}  // namespace qev::vantik::errors
