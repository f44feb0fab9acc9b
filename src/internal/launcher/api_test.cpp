/*
 * Checks the address joining, status errors, token encoding and lenient JSON reading of the
 * launcher's API layer. The tests are independent and need no network or fixture: they feed
 * literal values in and compare the results, using tables of cases where one rule has several
 * edges.
 */
#include "internal/launcher/api.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json/base64.h"
#include "base/json/json.h"

namespace qev::launcher {
namespace {

TEST(APIURLTest, SuffixAddedOnceTrailingSlashesDropped) {
  const std::string path = "/tunnelclient/v1/client/config";
  struct Case {
    std::string base, url;
  } cases[] = {
      {"https://h", "https://h/api_quorvo" + path},
      {"https://h/", "https://h/api_quorvo" + path},
      {"https://h///", "https://h/api_quorvo" + path},
      {"https://h/api_quorvo", "https://h/api_quorvo" + path},
      {"https://h/api_quorvo/", "https://h/api_quorvo" + path},
      {"https://h/x/api_quorvo/y/", "https://h/x/api_quorvo/y" + path},
  };
  for (const Case& c : cases) EXPECT_EQ(apiURL(c.base, path), c.url) << c.base;
}

TEST(APIStatusErrorTest, TextRetryAndPermanence) {
  base::Error with_body = NewAPIStatusError(400, "  bad request \n");
  EXPECT_EQ(with_body.Text(), "API error 400: bad request");
  EXPECT_EQ(NewAPIStatusError(400, " \n").Text(), "API error 400");
  // Permanence is defined by exclusion: whatever is neither 429 nor at least 500 counts, which is
  // why even 201 is expected to be permanent.
  struct Case {
    int status;
    bool permanent;
  } cases[] = {{400, true}, {201, true}, {404, true}, {429, false}, {500, false}, {503, false}};
  for (const Case& c : cases) {
    // The extra wrapping proves that the error is found inside a chain and not just at its top.
    base::Error err = base::Errorf("wrapped: %w", NewAPIStatusError(c.status, ""));
    EXPECT_EQ(isPermanentAPIError(err), c.permanent) << c.status;
  }
  EXPECT_FALSE(isPermanentAPIError(base::NewError("connection refused")));
  EXPECT_FALSE(isPermanentAPIError(base::Error()));
}

TEST(AppVerificationTokenTest, DecodesWhatWasEncoded) {
  std::vector<uint8_t> key(32);
  // Multiplying by the odd number 37 gives 32 different byte values, so using a wrong key position
  // would change the decoded text.
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 37 + 11);
  std::string token(50, 'x');
  for (size_t i = 0; i < token.size(); i++) token[i] = static_cast<char>('A' + i % 26);
  std::string encoded = EncodeAppVerificationToken(token, key);
  EXPECT_EQ(DecodeAppVerificationToken(encoded, key), token);
  EXPECT_NE(encoded.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            0u);
  // Positions beyond the key's length use the key again from its start.
  std::string plain;
  // XOR with zero leaves the key byte itself, so 33 zero bytes decode to the key followed by its
  // first byte again: position 32 uses 32 % 32 = 0.
  base::json::AppendBase64(plain, base::AsBytes(std::string(33, '\0')));
  std::string decoded = DecodeAppVerificationToken(plain, key);
  ASSERT_EQ(decoded.size(), 33u);
  EXPECT_EQ(static_cast<uint8_t>(decoded[32]), key[0]);
  EXPECT_EQ(DecodeAppVerificationToken("not base64!", key), "");
  // "QUJD" is valid Base64, so the empty result here comes from the empty key alone.
  EXPECT_EQ(DecodeAppVerificationToken("QUJD", {}), "");
}

TEST(RecordsTest, LenientReading) {
  APIConfigResponse r;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"SERVERADDR":"a","Public_Port":5,"unknown":1,"auth":null,
          "proxies":[{"name":"p","metas":{"device_key":"k"}}]})",
      &r));
  EXPECT_EQ(r.ServerAddr, "a");
  EXPECT_EQ(r.PublicPort, 5);
  EXPECT_FALSE(r.Auth);
  ASSERT_EQ(r.Proxies.size(), 1u);
  EXPECT_EQ(r.Proxies[0].Metas.at("device_key"), "k");
  APIConfigResponse null_body;
  // A JSON null for the whole record is accepted, while a text where a number belongs is an error:
  // leniency covers absent values, not wrong types.
  EXPECT_FALSE(base::json::Unmarshal("null", &null_body));
  EXPECT_TRUE(base::json::Unmarshal(R"({"serverPort":"x"})", &null_body));
  std::string out;
  ASSERT_FALSE(base::json::Marshal(HeartbeatRequest{"K"}, &out));
  EXPECT_EQ(out, R"({"key":"K"})");
}

}  // namespace
}  // namespace qev::launcher
