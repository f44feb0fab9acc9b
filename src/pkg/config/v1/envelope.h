// The members of a typed JSON object read before its kind is known (internal to the records).
#pragma once

#include <string>

#include "base/json/record.h"
#include "pkg/util/jsonx/jsonx.h"

namespace qev::config::v1::internal {

struct TypedEnvelope {
  std::string Type;
  util::jsonx::RawMessage Plugin;  // left undecoded
};
const base::json::Record& JsonRecord(const TypedEnvelope*);

}  // namespace qev::config::v1::internal
