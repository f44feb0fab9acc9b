// Certificate pools and key pairs: PEM blocks taken apart, certificates checked by parsing them.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "base/bytes.h"
#include "base/file.h"
#include "base/json/base64.h"
#include "platform/tls/tls.h"
#include "platform/tls/tls_internal.h"

namespace qev::platform::tls {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

struct PEMBlock {
  std::string type;
  std::string der;
  bool has_headers = false;
};

// The next PEM block at or after `*pos`; false when there is none. Malformed blocks are
// skipped over, as the text around blocks is.
bool NextBlock(std::string_view text, size_t* pos, PEMBlock* out) {
  while (*pos < text.size()) {
    size_t begin = text.find(kBegin, *pos);
    if (begin == std::string_view::npos) {
      *pos = text.size();
      return false;
    }
    // From here on, a malformed block moves the position only past its opening marker or line, so
    // a good block that begins inside it is still found.
    size_t type_start = begin + kBegin.size();
    size_t type_end = text.find(kDashes, type_start);
    size_t line_end = text.find('\n', type_start);
    bool one_line = line_end == std::string_view::npos || type_end < line_end;
    // The npos test is needed by itself: with neither dashes nor a newline left, one_line is true.
    if (type_end == std::string_view::npos || !one_line) {
      *pos = type_start;
      continue;
    }
    std::string type(text.substr(type_start, type_end - type_start));
    // The end marker has to repeat the type, so BEGIN A closed only by END B is skipped as
    // malformed.
    std::string end_marker = std::string(kEnd) + type + std::string(kDashes);
    size_t body_start = type_end + kDashes.size();
    size_t end = text.find(end_marker, body_start);
    if (end == std::string_view::npos) {
      *pos = body_start;
      continue;
    }
    *pos = end + end_marker.size();
    std::string_view body = text.substr(body_start, end - body_start);
    out->type = std::move(type);
    out->der.clear();
    // Headers ("Proc-Type: ...") mark an encrypted or otherwise special block.
    out->has_headers = body.find(':') != std::string_view::npos;
    if (!out->has_headers) {
      std::string b64;
      for (char c : body) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') b64.push_back(c);
      }
      std::vector<uint8_t> der;
      // DecodeBase64 returns an error, so the negation means success. On bad base64 the block is
      // still returned, with der empty, and the caller decides what to do with it.
      if (!base::json::DecodeBase64(b64, &der)) out->der.assign(der.begin(), der.end());
    }
    return true;
  }
  return false;
}

bool ParsesAsCertificate(const std::string& der) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return false;
  gnutls_datum_t d = internal::Datum(der);
  bool ok = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) >= 0;
  gnutls_x509_crt_deinit(crt);
  return ok;
}

}  // namespace

size_t CertPool::AppendCertsFromPEM(std::string_view pem) {
  size_t added = 0;
  size_t pos = 0;
  PEMBlock block;
  while (NextBlock(pem, &pos, &block)) {
    // Other block types, such as private keys, may stand between certificates and are passed over
    // without an error.
    if (block.type != "CERTIFICATE" || block.has_headers || block.der.empty()) continue;
    if (!ParsesAsCertificate(block.der)) continue;
    // The block can be reused after the move, since NextBlock clears der before filling it again.
    // Duplicates are kept, and counted.
    der_.push_back(std::move(block.der));
    added++;
  }
  return added;
}

std::string CertPool::PEM() const {
  std::string out;
  for (const std::string& der : der_) {
    std::string b64;
    base::json::AppendBase64(b64, base::AsBytes(der));
    out += "-----BEGIN CERTIFICATE-----\n";
    // Lines hold 64 characters, and append stops at the end of the text: 100 characters give lines
    // of 64 and 36.
    for (size_t i = 0; i < b64.size(); i += 64) {
      out.append(b64, i, 64);
      out.push_back('\n');
    }
    out += "-----END CERTIFICATE-----\n";
  }
  return out;
}

CertPoolResult SystemCertPool() {
  // This list only tests that the system store can be loaded and is freed at once. The pool
  // returned carries just a mark, and Credentials::SetRoots loads the store when it sees that.
  gnutls_x509_trust_list_t list = nullptr;
  int rv = gnutls_x509_trust_list_init(&list, 0);
  if (rv >= 0) rv = gnutls_x509_trust_list_add_system_trust(list, 0, 0);
  if (list) gnutls_x509_trust_list_deinit(list, 1);
  if (rv < 0) return {{}, internal::LibError("system trust store", rv)};
  CertPoolResult out;
  internal::CertPoolAccess::MarkSystem(out.pool);
  return out;
}

CertificateResult X509KeyPair(std::string cert_pem, std::string key_pem) {
  // These credentials are a trial: GnuTLS has to accept the pair, then they are destroyed and the
  // caller gets the PEM texts back. The texts are moved only after SetKeyPair has read them.
  internal::Credentials creds;
  if (base::Error err = creds.Init()) return {{}, err};
  if (base::Error err = creds.SetKeyPair(cert_pem, key_pem)) return {{}, err};
  return {{std::move(cert_pem), std::move(key_pem)}, {}};
}

// The certificate is read first, so its error is the one reported when both files are unreadable.
CertificateResult LoadX509KeyPair(const std::string& cert_file, const std::string& key_file) {
  base::ReadFileResult cert = base::ReadFile(cert_file);
  if (cert.err) return {{}, cert.err};
  base::ReadFileResult key = base::ReadFile(key_file);
  if (key.err) return {{}, key.err};
  return X509KeyPair(std::move(cert.data), std::move(key.data));
}

}  // namespace qev::platform::tls
