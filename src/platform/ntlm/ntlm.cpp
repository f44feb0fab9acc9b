/*
 * Builds the client's two messages of an NTLM handshake and computes the NTLMv2 responses that
 * prove knowledge of the password. ProcessChallenge draws a random client challenge and reads the
 * clock, then hands over to ProcessChallengeWith, which parses the proxy's message, derives the
 * responses and lays out the reply. With the nonce passed in, that second step gives the same
 * bytes for the same input. The parsed challenge borrows its target information from the input,
 * which must stay alive until the reply is built.
 */
#include "platform/ntlm/ntlm.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/strings.h"

namespace qev::platform::ntlm {
namespace {

using base::Bytes;

constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

constexpr uint32_t kUnicode = 0x00000001;
constexpr uint32_t kOEM = 0x00000002;
constexpr uint32_t kRequestTarget = 0x00000004;
constexpr uint32_t kNTLM = 0x00000200;
constexpr uint32_t kAlwaysSign = 0x00008000;
constexpr uint32_t kExtendedSessionSecurity = 0x00080000;
constexpr uint32_t kTargetInfo = 0x00800000;
constexpr uint32_t k128 = 0x20000000;
constexpr uint32_t k56 = 0x80000000;
// Serves both as the opening offer and as the mask for the flags of the reply. kTargetInfo is left
// out and copied from the challenge separately.
constexpr uint32_t kOffered =
    kUnicode | kOEM | kRequestTarget | kNTLM | kAlwaysSign | kExtendedSessionSecurity | k128 | k56;

constexpr uint16_t kAvEOL = 0;
constexpr uint16_t kAvTimestamp = 7;

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ull;

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}
void Put64(Bytes& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v));
  Put32(b, static_cast<uint32_t>(v >> 32));
}
// Does no bounds check: the caller must know that `at + 1` is inside the span.
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return Get16(b, at) | uint32_t{Get16(b, at + 2)} << 16;
}

void Append(Bytes& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

// UTF-16LE of UTF-8 text (invalid bytes as U+FFFD).
Bytes UTF16(std::string_view s) {
  Bytes out;
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    s.remove_prefix(r.size);
    char32_t c = r.rune;
    if (c >= 0x10000) {
      // Beyond 16 bits a code point becomes a surrogate pair: U+1F600 leaves 0xF600, whose upper
      // bits give 0xD83D and whose low ten bits give 0xDE00.
      c -= 0x10000;
      Put16(out, static_cast<uint16_t>(0xD800 + (c >> 10)));
      Put16(out, static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      Put16(out, static_cast<uint16_t>(c));
    }
  }
  return out;
}

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct Challenge {
  uint32_t flags = 0;
  std::array<uint8_t, 8> server_challenge{};
  std::span<const uint8_t> target_info;
  std::optional<uint64_t> timestamp;  // MsvAvTimestamp of the target information
};

base::Error Malformed(const char* what) {
  return base::NewError(std::string("ntlm: malformed challenge: ") + what);
}

base::Error ParseChallenge(std::span<const uint8_t> m, Challenge* c) {
  // The first 48 bytes hold every field read at a fixed offset below, the last being the target
  // information's offset at 44.
  if (m.size() < 48) return Malformed("too short");
  if (std::memcmp(m.data(), kSignature, 8) != 0) return Malformed("bad signature");
  if (Get32(m, 8) != 2) return Malformed("not a CHALLENGE message");
  c->flags = Get32(m, 20);
  std::memcpy(c->server_challenge.data(), m.data() + 24, 8);
  size_t len = Get16(m, 40), off = Get32(m, 44);
  // `off` is checked first so that the subtraction can't wrap. In a 60-byte message, offset 48
  // leaves 12 bytes, so a length of 20 is refused.
  if (off > m.size() || len > m.size() - off) return Malformed("target information out of bounds");
  c->target_info = m.subspan(off, len);
  // Walk the AV pairs: id (2), length (2), value; they end with MsvAvEOL.
  for (size_t at = 0; at + 4 <= c->target_info.size();) {
    uint16_t id = Get16(c->target_info, at), n = Get16(c->target_info, at + 2);
    // Checked before the value is read. A list that stops without a terminator is accepted, since
    // the loop ends when fewer than four bytes remain.
    if (at + 4 + n > c->target_info.size()) return Malformed("target information pair");
    if (id == kAvEOL) break;
    if (id == kAvTimestamp && n == 8) {
      c->timestamp = Get32(c->target_info, at + 4) | uint64_t{Get32(c->target_info, at + 8)} << 32;
    }
    at += 4 + n;
  }
  return {};
}

struct Responses {
  Bytes lm, nt;
};

// The NTLMv2 responses for the given identity and challenge.
Responses NTLMv2(const Challenge& c, std::string_view user, std::string_view domain,
                 std::string_view password, const Nonce& nonce) {
  auto nt_hash = base::crypto::MD4(UTF16(password));
  // Only the user name is put in upper case; the domain is hashed as given, so "Domain\User" is
  // keyed with "USERDomain".
  Bytes identity = UTF16(UpperASCII(user));
  Append(identity, UTF16(domain));
  auto key = base::crypto::HmacMD5(nt_hash, identity);

  // This block is both hashed and sent after the proof, so the verifier can repeat the HMAC over
  // the same bytes. The proxy's time wins over the local clock.
  Bytes temp = {1, 1, 0, 0, 0, 0, 0, 0};
  Put64(temp, c.timestamp.value_or(nonce.filetime));
  Append(temp, nonce.client_challenge);
  Put32(temp, 0);
  Append(temp, c.target_info);
  Put32(temp, 0);

  Bytes msg(c.server_challenge.begin(), c.server_challenge.end());
  Append(msg, temp);
  auto proof = base::crypto::HmacMD5(key, msg);
  Responses r;
  // The 16-byte proof, then the block of 32 bytes plus the target information: 36 bytes of
  // information make a response of 84.
  r.nt.assign(proof.begin(), proof.end());
  Append(r.nt, temp);
  if (c.timestamp) {
    // With the proxy's time stamp the LM response is left as zeros.
    r.lm.assign(24, 0);
  } else {
    Bytes lm_msg(c.server_challenge.begin(), c.server_challenge.end());
    Append(lm_msg, nonce.client_challenge);
    auto lm = base::crypto::HmacMD5(key, lm_msg);
    r.lm.assign(lm.begin(), lm.end());
    // 16 bytes of HMAC and 8 of client challenge give 24, the length of the zero response too.
    Append(r.lm, nonce.client_challenge);
  }
  return r;
}

}  // namespace

Bytes NewNegotiateMessage() {
  Bytes m(kSignature, kSignature + 8);
  Put32(m, 1);
  Put32(m, kOffered);
  for (int field = 0; field < 2; ++field) {  // domain, workstation: empty, at the end
    Put16(m, 0);
    Put16(m, 0);
    // 32 is the length of the whole message: signature 8, type 4, flags 4 and two fields of 8.
    Put32(m, 32);
  }
  return m;
}

AuthenticateResult ProcessChallengeWith(std::span<const uint8_t> challenge, std::string_view user,
                                        std::string_view password, const Nonce& nonce) {
  Challenge c;
  if (base::Error err = ParseChallenge(challenge, &c)) return {{}, err};
  std::string_view domain;
  // Splits at the first backslash, so "A\B\C" is user "B\C" of domain "A". The domain is cut out
  // before `user` is narrowed.
  if (size_t slash = user.find('\\'); slash != std::string_view::npos) {
    domain = user.substr(0, slash);
    user = user.substr(slash + 1);
  }
  Responses r = NTLMv2(c, user, domain, password, nonce);
  bool unicode = c.flags & kUnicode;
  // The agreed encoding affects only the names sent; the hashes use UTF-16LE either way.
  auto text = [unicode](std::string_view s) { return unicode ? UTF16(s) : base::ToBytes(s); };
  // Must stay in the order of the header's fields, because both loops below walk this list.
  const Bytes parts[] = {r.lm, r.nt, text(domain), text(user), {}, {}};  // workstation, key

  // Keeps what both sides support and one of the two encodings. A challenge with 0xe28a8233 yields
  // 0xa0088201, and 0xa0888201 once the target information flag is added.
  uint32_t flags = (c.flags & kOffered & ~(unicode ? kOEM : kUnicode)) | kNTLM;
  flags |= c.flags & kTargetInfo;
  Bytes m(kSignature, kSignature + 8);
  Put32(m, 3);
  // The header takes 64 bytes, so the payload starts there and each part follows the previous one
  // without padding.
  size_t offset = 8 + 4 + 6 * 8 + 4;
  for (const Bytes& p : parts) {
    Put16(m, static_cast<uint16_t>(p.size()));
    Put16(m, static_cast<uint16_t>(p.size()));
    Put32(m, static_cast<uint32_t>(offset));
    offset += p.size();
  }
  Put32(m, flags);
  for (const Bytes& p : parts) Append(m, p);
  return {std::move(m), {}};
}

AuthenticateResult ProcessChallenge(std::span<const uint8_t> challenge, std::string_view user,
                                    std::string_view password) {
  Nonce nonce;
  if (base::Error err = base::crypto::RandomBytes(nonce.client_challenge)) return {{}, err};
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Counts in steps of 100 ns, 10,000,000 to the second. The value goes unused when the challenge
  // carries its own time.
  nonce.filetime =
      kFiletimeUnixEpoch +
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100);
  return ProcessChallengeWith(challenge, user, password, nonce);
}

}  // namespace qev::platform::ntlm
