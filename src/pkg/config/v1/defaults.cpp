/*
 * Walks a record's field table depth first, filling each field's own default before descending
 * into nested plain records.
 */
#include "pkg/config/v1/defaults.h"

namespace qev::config::v1::internal {

void FillDefaults(const base::json::Record& table, void* record) {
  for (const base::json::Field& field : table.fields()) {
    field.FillDefault(record);
    if (field.type().kind == base::json::Kind::kRecord) {
      FillDefaults(field.type().record(), field.Member(record));
    }
  }
}

}  // namespace qev::config::v1::internal
