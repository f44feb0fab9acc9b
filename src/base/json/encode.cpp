// Writing C++ values as JSON text: the Encoder's leaf rules.
#include <charconv>

#include "base/json/base64.h"
#include "base/json/json.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace qev::base::json {

void Encoder::WriteInt(int64_t v) {
  // The longest 64-bit values take 20 characters, as in -9223372036854775808, so to_chars cannot
  // run out of room and its error code needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Encoder::WriteUint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Encoder::WriteFloat(double v, int bits) {
  if (Error err = AppendFloat(out_, v, bits)) Fail(std::move(err));
}

void Encoder::WriteString(std::string_view v) {
  AppendString(out_, v);
}

void Encoder::WriteBytes(const std::vector<uint8_t>& v) {
  // Base64 characters need no escaping in JSON, so the text goes straight between the quotes.
  out_ += '"';
  AppendBase64(out_, v);
  out_ += '"';
}

void Encoder::WriteRecord(const Record& record, const void* value) {
  out_ += '{';
  bool first = true;
  for (const Record::Member& m : record.members()) {
    const void* member = m.Resolve(value);
    if (m.field->omit_empty() && m.field->is_empty_(member)) continue;
    // `first` changes only once a member is written, so omitted members at the start leave no
    // stray comma.
    if (!first) out_ += ',';
    first = false;
    out_ += m.quoted_key;
    m.field->encode_(*this, member);
    // A failure leaves the object without its closing brace, so the output counts only while ok()
    // holds.
    if (!ok()) return;
  }
  out_ += '}';
}

void Encoder::WriteValue(const Value& value) {
  if (Error err = internal::WriteValueTo(out_, value)) Fail(std::move(err));
}

void Encoder::WriteCustom(const TypeInfo& type, Error (*marshal)(const void*, std::string&),
                          const void* value) {
  std::string text;
  Error err = marshal(value, text);
  // The codec writes to a string of its own, so its text is checked before it counts as output. A
  // failure of either step ends up as the cause of the MarshalerError.
  if (!err) err = AppendCompact(out_, text);
  if (err) Fail(MakeError<MarshalerError>(TypeName(type), std::move(err)));
}

}  // namespace qev::base::json
