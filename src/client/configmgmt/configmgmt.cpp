/*
 * Builds the manager's error texts by wrapping a kind, which `base::Is` still finds.
 */
#include "client/configmgmt/configmgmt.h"

namespace qev::client::configmgmt {

base::Error KindError(const base::Error& kind, const std::string& detail) {
  return base::WrapWithText(kind.Text() + ": " + detail, kind);
}

}  // namespace qev::client::configmgmt
