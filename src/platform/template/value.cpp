/*
 * Turns a template value into text and names its type. The accessors return null for a kind the
 * value does not hold, so AppendTo and TypeName try the kinds in turn and take the first match.
 * AppendTo recurses into lists, maps and records, adding to one string that String supplies empty.
 */
#include "platform/template/template.h"

namespace qev::platform::tmpl {

const Value::List* Value::AsList() const {
  auto* p = std::get_if<std::shared_ptr<const List>>(&v_);
  return p ? p->get() : nullptr;
}

const Value::Map* Value::AsMap() const {
  auto* p = std::get_if<std::shared_ptr<const Map>>(&v_);
  return p ? p->get() : nullptr;
}

const Value::Record* Value::AsRecord() const {
  auto* p = std::get_if<std::shared_ptr<const Record>>(&v_);
  return p ? p->get() : nullptr;
}

void Value::AppendTo(std::string& out) const {
  if (const std::string* text = Text()) {
    out += *text;
  } else if (const int64_t* number = Number()) {
    out += std::to_string(*number);
  } else if (const List* list = AsList()) {
    out += '[';
    for (size_t i = 0; i < list->size(); i++) {
      if (i > 0) out += ' ';
      (*list)[i].AppendTo(out);
    }
    out += ']';
  } else if (const Map* map = AsMap()) {
    // Entries come in the map's own iteration order: a=1 then b=2 gives map[a:1 b:2].
    out += "map[";
    bool first = true;
    for (const auto& [key, value] : *map) {
      if (!first) out += ' ';
      first = false;
      out += key;
      out += ':';
      value.AppendTo(out);
    }
    out += ']';
  } else if (const Record* record = AsRecord()) {
    // Field names are left out: fields x=1 and y=2 give {1 2}.
    out += '{';
    for (size_t i = 0; i < record->fields.size(); i++) {
      if (i > 0) out += ' ';
      record->fields[i].second.AppendTo(out);
    }
    out += '}';
  }
}

std::string Value::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

std::string Value::TypeName() const {
  if (Text()) return "string";
  if (Number()) return "int64";
  if (AsList()) return "list";
  if (AsMap()) return "map";
  if (const Record* record = AsRecord()) return record->type_name;
  // For such a value AppendTo adds no text.
  return "nothing";
}

}  // namespace qev::platform::tmpl
