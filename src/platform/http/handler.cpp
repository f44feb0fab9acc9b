#include "platform/http/handler.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/strings.h"

namespace qev::platform::http {
namespace {

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(std::function<void(ResponseWriter&, const Request&)> fn)
      : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, const Request& r) override { fn_(w, r); }

 private:
  std::function<void(ResponseWriter&, const Request&)> fn_;
};

}  // namespace

HandlerPtr HandlerFunc(std::function<void(ResponseWriter&, const Request&)> fn) {
  return std::make_shared<FuncHandler>(std::move(fn));
}

std::string GetHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

void DelHeader(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return base::EqualFoldASCII(kv.first, name); });
}

void SetHeader(Headers& h, std::string_view name, std::string value) {
  DelHeader(h, name);
  h.emplace_back(std::string(name), std::move(value));
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  SetHeader(w.Header(), "Content-Type", "text/plain; charset=utf-8");
  SetHeader(w.Header(), "X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body = std::string(message) + "\n";
  w.Write(base::AsBytes(body));
}

}  // namespace qev::platform::http
