/*
 * Fetches an access token with the OAuth 2.0 client credentials grant. The form is built once
 * without credentials; each attempt then adds them, in a Basic header or as form fields, and posts
 * it to the token URL. The answer is read as a form or as JSON, depending on its content type, and
 * its lifetime is turned into an absolute expiry. The caller's AuthStyle is both input and output:
 * a style found by trying is stored once a token has been read, so later calls can skip the
 * search.
 */
#include "platform/http/oauth2.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json/base64.h"
#include "base/strings.h"

namespace qev::platform::http {
namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

// Encodes a single string by passing it to EncodeForm as a name with an empty value.
std::string QueryEscape(std::string_view s) {
  std::string out = EncodeForm({{std::string(s), ""}});
  out.pop_back();  // the "=" of the empty value
  return out;
}

// The form of the request, without the client's credentials.
base::Error BuildForm(const ClientCredentials& c, Form* form) {
  *form = {{"grant_type", "client_credentials"}};
  if (!c.scopes.empty()) form->emplace_back("scope", base::Join(c.scopes, " "));
  for (const auto& param : c.endpoint_params) {
    const std::string& k = param.first;
    // Looks among the fields set above and the parameters already added, so a parameter given
    // twice is an error, as is "scope" when c.scopes is not empty. Only "grant_type" may be
    // replaced.
    auto it = std::find_if(form->begin(), form->end(), [&](const auto& e) { return e.first == k; });
    if (it == form->end()) {
      form->push_back(param);
    } else if (k == "grant_type") {
      it->second = param.second;
    } else {
      return base::Errorf("oauth2: cannot overwrite parameter %q", k);
    }
  }
  return {};
}

// The longest lifetime taken from an endpoint: a longer one (up to the largest number it can
// write) would carry the expiry past what a time can hold.
constexpr int64_t kMaxExpiresIn = int64_t{100} * 365 * 24 * 3600;

// The lifetime of a JSON "expires_in", whatever kind of number it is; 0 when it is none.
int64_t ExpiresIn(const nlohmann::json& v) {
  // Unsigned is tested first because is_number_integer is true for unsigned numbers as well. The
  // cap is applied before the cast: 2^64 - 1 would otherwise turn into -1.
  if (v.is_number_unsigned())
    return static_cast<int64_t>(
        std::min<uint64_t>(v.get<uint64_t>(), static_cast<uint64_t>(kMaxExpiresIn)));
  // May be negative; ParseToken then sets no expiry.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // The range is checked before the cast, as converting a double that does not fit into int64_t
    // is undefined. A fraction is cut off: 3599.9 gives 3599.
    const double d = v.get<double>();
    return d >= static_cast<double>(kMaxExpiresIn) ? kMaxExpiresIn
           : d > 0                                 ? static_cast<int64_t>(d)
                                                   : 0;
  }
  return 0;
}

// Reads the leading number and ignores what follows, so "3600.5" gives 3600. Text that does not
// start with a number, or a number too large for int64_t, gives 0.
int64_t ParseSeconds(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() ? v : 0;
}

// The decoded pairs of a form-encoded text.
Form DecodeForm(std::string_view text) {
  // Unlike a strict decoder this one never fails: a percent sign without two characters after it
  // stays as text.
  Form out;
  auto unescape = [](std::string_view s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        r.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size()) {
        int v = 0;
        auto res = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
        // The end pointer shows that both characters were used. In "%4g" the parse succeeds but
        // stops after the 4, so the percent sign is kept and "4g" follows as plain text.
        if (res.ec == std::errc() && res.ptr == s.data() + i + 3) {
          r.push_back(static_cast<char>(v));
          i += 2;
        } else {
          r.push_back('%');
        }
      } else {
        r.push_back(s[i]);
      }
    }
    return r;
  };
  for (const std::string& part : base::Split(text, "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view p(part);
    out.emplace_back(unescape(p.substr(0, eq)),
                     eq == std::string::npos ? "" : unescape(p.substr(eq + 1)));
  }
  return out;
}

// Fails when the JSON is not an object or no non-empty access token is found. In a form the last
// of several equal names wins; in JSON, members of an unexpected type are ignored.
TokenResult ParseToken(const PostResult& r) {
  TokenResult out;
  int64_t expires_in = 0;
  std::string type = base::ToLowerASCII(r.content_type);
  if (type.starts_with("application/x-www-form-urlencoded") || type.starts_with("text/plain")) {
    for (const auto& [k, v] : DecodeForm(r.body)) {
      if (k == "access_token") out.token.access_token = v;
      if (k == "token_type") out.token.token_type = v;
      if (k == "expires_in") expires_in = ParseSeconds(v);
    }
  } else {
    // With exceptions turned off, a syntax error gives a discarded value, tested below.
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      out.err = base::NewError("oauth2: cannot parse json: " + r.body);
      return out;
    }
    if (auto it = j.find("access_token"); it != j.end() && it->is_string())
      out.token.access_token = it->get<std::string>();
    if (auto it = j.find("token_type"); it != j.end() && it->is_string())
      out.token.token_type = it->get<std::string>();
    if (auto it = j.find("expires_in"); it != j.end()) {
      if (it->is_number()) expires_in = ExpiresIn(*it);
      if (it->is_string()) expires_in = ParseSeconds(it->get<std::string>());
    }
  }
  // ParseSeconds sets no upper limit, so the cap is applied here for every source before the
  // addition to the current time.
  expires_in = std::min(expires_in, kMaxExpiresIn);
  if (out.token.access_token.empty()) {
    out.err = base::NewError("oauth2: server response missing access_token");
    return out;
  }
  // Without a positive lifetime the expiry keeps its default value.
  if (expires_in > 0) out.token.expiry = base::Now() + std::chrono::seconds(expires_in);
  return out;
}

// Takes the form by value, so credentials added for one attempt do not reach the caller's copy.
PostResult Send(const ClientOptions& options, const ClientCredentials& c, Form form,
                AuthStyle style) {
  Headers headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  if (style == AuthStyle::kInHeader) {
    // Both halves are form-encoded before they are joined, as OAuth 2.0 asks for Basic
    // credentials.
    std::string pair = QueryEscape(c.client_id) + ":" + QueryEscape(c.client_secret);
    std::string b64;
    base::json::AppendBase64(b64, base::AsBytes(pair));
    headers.emplace_back("Authorization", "Basic " + b64);
  } else {
    form.emplace_back("client_id", c.client_id);
    if (!c.client_secret.empty()) form.emplace_back("client_secret", c.client_secret);
  }
  return Post(options, c.token_url, headers, EncodeForm(std::move(form)));
}

bool Succeeded(const PostResult& r) {
  return !r.err && r.status >= 200 && r.status < 300;
}

}  // namespace

TokenResult RequestToken(const ClientOptions& options, const ClientCredentials& creds,
                         AuthStyle* style) {
  Form form;
  if (base::Error err = BuildForm(creds, &form)) return {{}, err};
  // Detection starts with the header. If that is answered with 401 and the second attempt with 200
  // and a token, *style becomes kInParams.
  AuthStyle tried = *style == AuthStyle::kAutoDetect ? AuthStyle::kInHeader : *style;
  PostResult r = Send(options, creds, form, tried);
  // Only an answer outside 200 to 299 leads to the second attempt; a failed exchange is returned
  // as it is, since it tells nothing about the style.
  if (*style == AuthStyle::kAutoDetect && !r.err && !Succeeded(r)) {
    tried = AuthStyle::kInParams;
    r = Send(options, creds, form, tried);
  }
  if (r.err) return {{}, r.err};
  if (!Succeeded(r)) {
    return {{}, base::Errorf("oauth2: cannot fetch token: %d\nResponse: %s", r.status, r.body)};
  }
  TokenResult token = ParseToken(r);
  // Stored only after a token was parsed, so a failed call leaves kAutoDetect in place and the
  // next one tries both styles again.
  if (!token.err) *style = tried;
  return token;
}

}  // namespace qev::platform::http
