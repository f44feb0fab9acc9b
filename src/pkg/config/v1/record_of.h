// The operations every typed record kind shares, from its value semantics and its table
// (internal to the configuration records).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "pkg/util/jsonx/jsonx.h"

namespace qev::config::v1::internal {

// `Clone`, `Equals`, `WriteJSON` and `ReadJSON` of `Interface` for the record `Self`, which
// derives from this and compares with `==`.
template <class Self, class Interface>
class RecordOf : public Interface {
 public:
  std::shared_ptr<Interface> Clone() const override { return std::make_shared<Self>(self()); }
  bool Equals(const Interface& other) const override {
    auto* o = dynamic_cast<const Self*>(&other);
    return o != nullptr && self() == *o;
  }
  base::Error WriteJSON(std::string* out) const override {
    return base::json::Marshal(self(), out);
  }
  base::Error ReadJSON(std::string_view data, bool strict) override {
    return util::jsonx::UnmarshalWithOptions(data, static_cast<Self*>(this), strict);
  }

 protected:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

// A table of record kinds by exact type name.
template <class Interface>
using KindTable = std::map<std::string_view, std::shared_ptr<Interface> (*)(std::string_view)>;

// A new record of kind R with its `Type` set to `type`.
template <class R, class Interface>
std::shared_ptr<Interface> MakeKind(std::string_view type) {
  auto record = std::make_shared<R>();
  record->Type = type;
  return record;
}

// The new record of the kind named `type`, or nullptr.
template <class Interface>
std::shared_ptr<Interface> NewKind(const KindTable<Interface>& kinds, std::string_view type) {
  auto it = kinds.find(type);
  return it == kinds.end() ? nullptr : it->second(type);
}

}  // namespace qev::config::v1::internal
