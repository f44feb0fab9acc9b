// Test helpers shared by the tests of the crypto module, the protected streams and the message
// framings: hex vectors, and scripted in-memory streams that record every call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/conn.h"
#include "base/error.h"
#include "base/io.h"

namespace qev::base::crypto::testutil {

// The bytes of a hexadecimal text (blanks allowed between digit pairs).
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(digit(hex[i]) << 4 | digit(hex.at(i + 1))));
    i += 2;
  }
  return out;
}

inline std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Bytes i * mul + add (mod 256), for i in [0, n): a deterministic, non-repeating-looking fill.
inline std::vector<uint8_t> Pattern(size_t n, unsigned mul = 7, unsigned add = 3) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * mul + add);
  return out;
}

// A reader that serves a script of chunks and errors, one step per Read at most: a data chunk
// gives up to the buffer's size of its bytes, an error step gives that error once. After the
// script it gives kEOF. `consumed` counts the bytes handed out.
class ScriptedReader : public Reader {
 public:
  ScriptedReader& Data(std::span<const uint8_t> bytes) {
    steps_.push_back({std::vector<uint8_t>(bytes.begin(), bytes.end()), {}});
    return *this;
  }
  ScriptedReader& Data(std::string_view text) { return Data(AsBytes(text)); }
  ScriptedReader& Data(const std::vector<uint8_t>& bytes) {
    return Data(std::span<const uint8_t>(bytes));
  }
  ScriptedReader& Fail(Error err) {
    steps_.push_back({{}, std::move(err)});
    return *this;
  }

  IoResult Read(std::span<uint8_t> buf) override {
    ++reads;
    if (steps_.empty()) return {0, kEOF};
    Step& step = steps_.front();
    if (step.err) {
      Error err = step.err;
      steps_.pop_front();
      return {0, err};
    }
    size_t n = std::min(buf.size(), step.data.size() - step.at);
    if (n > 0) std::memcpy(buf.data(), step.data.data() + step.at, n);
    step.at += n;
    consumed += n;
    if (step.at == step.data.size()) steps_.pop_front();
    return {n, {}};
  }

  // The bytes not yet handed out, in order (error steps skipped).
  std::vector<uint8_t> Rest() const {
    std::vector<uint8_t> out;
    for (const auto& s : steps_) out.insert(out.end(), s.data.begin() + s.at, s.data.end());
    return out;
  }

  size_t consumed = 0;
  size_t reads = 0;

 private:
  struct Step {
    std::vector<uint8_t> data;
    Error err;
    size_t at = 0;
  };
  std::deque<Step> steps_;
};

// A writer that keeps every byte and the size of every call. `hook`, when set, decides the
// result of a call instead (it may append to `data` itself).
class RecordingWriter : public Writer {
 public:
  IoResult Write(std::span<const uint8_t> in) override {
    writes.push_back(in.size());
    if (hook) return hook(in, data);
    data.insert(data.end(), in.begin(), in.end());
    return {in.size(), {}};
  }

  std::vector<uint8_t> data;
  std::vector<size_t> writes;
  std::function<IoResult(std::span<const uint8_t>, std::vector<uint8_t>&)> hook;
};

// A connection whose reads come from `in` and whose writes go to `out`.
class RecordingConn : public Conn {
 public:
  IoResult Read(std::span<uint8_t> buf) override { return in.Read(buf); }
  IoResult Write(std::span<const uint8_t> data) override { return out.Write(data); }
  Error Close() override {
    ++closes;
    return {};
  }

  ScriptedReader in;
  RecordingWriter out;
  int closes = 0;
};

}  // namespace qev::base::crypto::testutil
