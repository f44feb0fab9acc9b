// A response writer that keeps the answer in memory: the status, the headers as they were when
// the status was written, and the body. For tests of handlers and for callers that need an
// answer whole before sending it. One task at a time.
#pragma once

#include <string>

#include "base/bytes.h"
#include "platform/http/handler.h"

namespace qev::platform::http {

class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int s) override {
    if (status) return;
    status = s;
    sent = header_;
  }
  base::IoResult Write(std::span<const uint8_t> data) override {
    if (!status) WriteHeader(200);
    body.append(base::AsString(data));
    return {data.size(), {}};
  }
  base::Error Flush() override {
    if (!status) WriteHeader(200);
    ++flushes;
    return {};
  }

  // The status sent (0 until one was written), the headers sent with it, the body.
  int status = 0;
  Headers sent;
  std::string body;
  int flushes = 0;

  // The first value of header `name` as sent.
  std::string Sent(std::string_view name) const { return GetHeader(sent, name); }

 private:
  Headers header_;
};

}  // namespace qev::platform::http
