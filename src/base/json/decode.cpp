// Reading JSON text into C++ values: the checks before binding and the Decoder's leaf rules.
#include <charconv>
#include <cmath>
#include <limits>

#include "base/json/base64.h"
#include "base/json/json.h"
#include "base/json/value.h"

namespace qev::base::json {

namespace internal {

// Walks the text once before any target is touched, which gives Decoder the valid value it
// requires. Outside strict mode nothing but that value may be in the text.
Error CheckInput(std::string_view data, const DecodeOptions& options, std::string_view* value) {
  if (data.size() > options.max_size) return kErrInputTooLarge;
  Reader reader(data, options.max_depth);
  if (options.strict) {
    // Only the first value counts; what follows is not looked at.
    if (reader.Peek() == Token::kEnd) return kEOF;
    // Strict mode reports endings as a stream would: text without a value has already given
    // `kEOF`, and a value cut short gives `kErrUnexpectedEOF`.
    if (!reader.Skip(value)) return reader.truncated() ? kErrUnexpectedEOF : reader.error();
    return {};
  }
  if (!reader.Skip(value) || !reader.ExpectEnd()) return reader.error();
  return {};
}

}  // namespace internal

Decoder::Decoder(std::string_view text, const DecodeOptions& options)
    : reader_(text, options.max_depth), strict_(options.strict) {}

// `saved_` comes last because a remembered mismatch lets the read go on, while the other two
// stopped it.
Error Decoder::Result() const {
  if (fatal_) return fatal_;
  if (reader_.failed()) return reader_.error();
  return saved_;
}

std::string Decoder::Found(Token token) const {
  switch (token) {
    case Token::kString:
      return "string";
    case Token::kNumber:
      return "number";
    case Token::kTrue:
    case Token::kFalse:
      return "bool";
    case Token::kArray:
      return "array";
    case Token::kObject:
      return "object";
    default:
      return "null";
  }
}

void Decoder::Remember(Error err) {
  if (!saved_) saved_ = std::move(err);
}

std::string Decoder::FieldPath() const {
  std::string field;
  for (std::string_view key : path_) {
    if (!field.empty()) field += '.';
    field += key;
  }
  return field;
}

void Decoder::Mismatch(const TypeInfo& type, std::string found, size_t at) {
  Remember(MakeError<TypeMismatchError>(std::move(found), TypeName(type), std::string(struct_name_),
                                        FieldPath(), static_cast<int64_t>(at)));
}

bool Decoder::TakeNull() {
  if (reader_.Peek() != Token::kNull) return false;
  reader_.ReadNull();
  return true;
}

bool Decoder::Expect(const TypeInfo& type, Token want) {
  Token t = reader_.Peek();
  if (t == want || (want == Token::kTrue && t == Token::kFalse)) return true;
  if (t == Token::kNull) {
    reader_.ReadNull();
  } else {
    // The offset is taken before Skip moves past the value. The skip itself keeps the reader in
    // step, so that the members or elements that follow can still be read.
    Mismatch(type, Found(t), reader_.offset());
    reader_.Skip();
  }
  return false;
}

void Decoder::ReadBool(bool& out) {
  if (Expect(TypeOf<bool>(), Token::kTrue)) reader_.ReadBool(&out);
}

bool Decoder::ReadInt(const TypeInfo& type, int64_t min, int64_t max, int64_t* out) {
  Number num;
  if (!Expect(type, Token::kNumber)) return false;
  // Taken before ReadNumber moves on, since a mismatch reports where the value begins.
  const size_t at = reader_.offset();
  if (!reader_.ReadNumber(&num)) return false;
  int64_t v = 0;
  // `min` and `max` are the limits of the target type. For an int32_t, 3000000000 parses into `v`
  // but exceeds 2147483647, so it is remembered as a mismatch and the false result makes
  // DecodeInto leave the target alone.
  if (!num.is_integer || !ParseInteger(num.text, &v) || v < min || v > max) {
    Mismatch(type, "number " + std::string(num.text), at);
    return false;
  }
  *out = v;
  return true;
}

bool Decoder::ReadUint(const TypeInfo& type, uint64_t max, uint64_t* out) {
  Number num;
  if (!Expect(type, Token::kNumber)) return false;
  const size_t at = reader_.offset();
  if (!reader_.ReadNumber(&num)) return false;
  uint64_t v = 0;
  if (!num.is_integer || !ParseInteger(num.text, &v) || v > max) {
    Mismatch(type, "number " + std::string(num.text), at);
    return false;
  }
  *out = v;
  return true;
}

bool Decoder::ReadFloat(const TypeInfo& type, double* out) {
  Number num;
  if (!Expect(type, Token::kNumber)) return false;
  const size_t at = reader_.offset();
  if (!reader_.ReadNumber(&num)) return false;
  double v = 0;
  bool fits = ParseFloat(num.text, &v);
  // DecodeInto narrows the double afterwards, so the range of a 4-byte target is checked here:
  // 1e39 fits a double but not a float, whose largest value is about 3.4e38.
  if (fits && type.size == 4) fits = std::fabs(v) <= std::numeric_limits<float>::max();
  if (!fits) {
    Mismatch(type, "number " + std::string(num.text), at);
    return false;
  }
  *out = v;
  return true;
}

void Decoder::ReadString(std::string& out) {
  std::string_view view;
  if (Expect(TypeOf<std::string>(), Token::kString) && reader_.ReadString(&view, &scratch_)) {
    // The view may lie in `scratch_`, which later strings and keys reuse, so the bytes are copied
    // out.
    out.assign(view);
  }
}

void Decoder::ReadBytes(std::vector<uint8_t>& out) {
  std::string_view view;
  if (!Expect(TypeOf<std::vector<uint8_t>>(), Token::kString) ||
      !reader_.ReadString(&view, &scratch_)) {
    return;
  }
  // DecodeBase64 clears its output first and leaves it unspecified on failure. Decoding into a
  // local vector lets `out` keep its former bytes when the text is bad.
  std::vector<uint8_t> bytes;
  if (Error err = DecodeBase64(view, &bytes)) {
    Remember(std::move(err));
  } else {
    out = std::move(bytes);
  }
}

// Members are handled in the order of the text, not of the fields. A field without a member keeps
// its value, and a repeated key is decoded into the same place again.
void Decoder::ReadRecord(const Record& record, void* out, const TypeInfo& type) {
  if (!Expect(type, Token::kObject)) return;
  reader_.BeginObject();
  std::string_view key;
  while (reader_.NextMember(&key, &scratch_)) {
    const Record::Member* m = record.Find(key);
    if (m == nullptr) {
      if (strict_) Remember(MakeError<UnknownFieldError>(std::string(key)));
      // NextMember expects to stand after a value, so that of an unknown key has to be consumed
      // too.
      reader_.Skip();
      continue;
    }
    // The path takes the record's own key, not the `key` view, which may lie in `scratch_` and be
    // overwritten while the member's value is read.
    path_.push_back(m->key);
    // Reading a nested record replaces the name, so it is put back after the member. In a list of
    // records such as [{...}, 5], the mismatch at 5 must name the record that holds the list, not
    // the one just read.
    std::string_view outer = struct_name_;
    struct_name_ = record.struct_name();
    m->field->decode_(*this, m->Resolve(out));
    if (!ok()) return;  // the path stays as it is for the error's context
    struct_name_ = outer;
    path_.pop_back();
  }
}

void Decoder::ReadValue(Value& out) {
  internal::ParseValueFrom(reader_, &out);
}

bool Decoder::ReadRaw(std::string_view* raw) {
  return reader_.Skip(raw);
}

void Decoder::CustomResult(Error err) {
  if (!err) return;
  // A mismatch reported by a custom codec that reads a plain value gets the field's context, so it
  // names the field like any other mismatch.
  auto* mismatch = dynamic_cast<const TypeMismatchError*>(err.impl());
  // With an empty path there is no field to name, and the error stays as it came. A mismatch
  // wrapped in another error is not matched by the cast either, so the wrapper's text is kept.
  if (mismatch != nullptr && !path_.empty()) {
    err = MakeError<TypeMismatchError>(mismatch->value(), mismatch->type_name(),
                                       std::string(struct_name_), FieldPath(), mismatch->offset());
  }
  fatal_ = std::move(err);
}

bool Decoder::BeginArray(const TypeInfo& type) {
  return Expect(type, Token::kArray) && reader_.BeginArray();
}

bool Decoder::NextElement() {
  // A custom codec's error sets `fatal_` without touching the reader, so without the ok() test a
  // list would go on to its next element.
  return ok() && reader_.NextElement();
}

bool Decoder::BeginObject(const TypeInfo& type) {
  return Expect(type, Token::kObject) && reader_.BeginObject();
}

bool Decoder::NextKey(std::string* key) {
  std::string_view view;
  if (!ok() || !reader_.NextMember(&view, &scratch_)) return false;
  // Copied because DecodeInto reads the element before it stores the key, and that read may reuse
  // `scratch_`.
  key->assign(view);
  return true;
}

}  // namespace qev::base::json
