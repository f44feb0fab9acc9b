// Filling the defaults of a record from its field table (internal to the configuration records).
#pragma once

#include "base/json/record.h"

namespace qev::config::v1::internal {

// Puts each field's default into the empty members of `record` (of the table's type), and does
// the same inside every nested and inline record; optional records, lists, maps and typed
// records are not entered.
void FillDefaults(const base::json::Record& table, void* record);

template <class R>
void FillDefaults(R& record) {
  FillDefaults(JsonRecord(static_cast<const R*>(nullptr)), &record);
}

}  // namespace qev::config::v1::internal
