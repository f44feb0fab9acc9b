/*
 * Builds encrypted streams by pairing a decrypting reader and an encrypting writer over one
 * connection. The AEAD variant first derives one key per direction from the token and the
 * transcript hash, then assigns them by role so that one side's write key is the other's read key.
 * The result is stored in the output argument as the last step, so a failed call leaves that
 * argument as it was.
 */
#include "pkg/util/net/crypto.h"

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/crypto/kdf.h"
#include "pkg/proto/wire/labels.h"
#include "vantik/crypto/aead.h"
#include "vantik/crypto/crypto.h"

namespace qev::util::net {

namespace {

// A reader and a writer over one stream, seen as one stream. Close does nothing.
template <class R, class W>
class JoinedStream : public base::Conn {
 public:
  JoinedStream(base::ConnPtr stream) : stream_(std::move(stream)) {}

  // Both halves start out null; the builders below fill them before the object is handed out, and
  // no call may come earlier.
  base::IoResult Read(std::span<uint8_t> buf) override { return reader_->Read(buf); }
  base::IoResult Write(std::span<const uint8_t> data) override { return writer_->Write(data); }
  base::Error Close() override { return {}; }

  // Declared before the halves, so it is destroyed after them; they were built on a reference to
  // this connection.
  base::ConnPtr stream_;  // kept alive for the reader and the writer
  std::unique_ptr<R> reader_;
  std::unique_ptr<W> writer_;
};

}  // namespace

base::Error NewCryptoReadWriter(base::ConnPtr stream, std::string_view key, base::ConnPtr* out) {
  auto rw = std::make_shared<JoinedStream<vantik::crypto::Reader, vantik::crypto::Writer>>(stream);
  // The writer is built first because it is the half that can fail; the reader's constructor
  // function reports no error.
  if (base::Error err = vantik::crypto::NewWriter(*stream, key, &rw->writer_)) return err;
  rw->reader_ = vantik::crypto::NewReader(*stream, key);
  *out = std::move(rw);
  return {};
}

base::Error deriveAEADControlKey(std::span<const uint8_t> key, std::string_view algorithm,
                                 std::span<const uint8_t> transcriptHash,
                                 std::string_view direction, ControlKey* out) {
  std::string info;
  // The exact final size, so appending does not reallocate. For aes-256-gcm and client-to-server,
  // 11 + 1 + 16 = 28 bytes follow the label.
  info.reserve(proto::wire::controlKeyLabel.size() + algorithm.size() + 1 + direction.size());
  // Both ends must build the same bytes in the same order, or their keys differ and nothing
  // decrypts.
  info.append(proto::wire::controlKeyLabel).append(algorithm).append(" ").append(direction);
  return base::crypto::HkdfSha256(key, transcriptHash, base::AsBytes(info), *out);
}

base::Error deriveAEADControlKeys(std::span<const uint8_t> key, std::string_view algorithm,
                                  std::span<const uint8_t> transcriptHash, ControlKey* c2s,
                                  ControlKey* s2c) {
  if (base::Error err =
          deriveAEADControlKey(key, algorithm, transcriptHash, "client-to-server", c2s)) {
    return err;
  }
  return deriveAEADControlKey(key, algorithm, transcriptHash, "server-to-client", s2c);
}

base::Error NewAEADCryptoReadWriter(base::ConnPtr stream, std::span<const uint8_t> key, int role,
                                    std::string_view algorithm,
                                    std::span<const uint8_t> transcriptHash, base::ConnPtr* out) {
  ControlKey c2s, s2c;
  if (base::Error err = deriveAEADControlKeys(key, algorithm, transcriptHash, &c2s, &s2c)) {
    return err;
  }
  const ControlKey* write_key;
  const ControlKey* read_key;
  // The assignments mirror each other: with the same choice on both sides, each would try to read
  // with the key meant for its own writes.
  if (role == AEADRoleClient) {
    write_key = &c2s;
    read_key = &s2c;
  } else if (role == AEADRoleServer) {
    write_key = &s2c;
    read_key = &c2s;
  } else {
    return kErrInvalidAEADRole;
  }
  using vantik::crypto::AEADStreamReader;
  using vantik::crypto::AEADStreamWriter;
  auto rw = std::make_shared<JoinedStream<AEADStreamReader, AEADStreamWriter>>(stream);
  // Derivation merely mixes the algorithm's name into the info, so an unsupported name is not
  // refused until the reader or writer is built.
  if (base::Error err =
          vantik::crypto::NewAEADStreamReader(*stream, algorithm, *read_key, 0, &rw->reader_)) {
    return err;
  }
  if (base::Error err =
          vantik::crypto::NewAEADStreamWriter(*stream, algorithm, *write_key, 0, &rw->writer_)) {
    return err;
  }
  *out = std::move(rw);
  return {};
}

}  // namespace qev::util::net
