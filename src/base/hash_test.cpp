#include "base/hash.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

#include "base/openssl_ptr.hpp"
#include "support/hash_names.hpp"

namespace varlow {
namespace {

using test::hashByName;

// OpenSSL is the oracle for the columns it can judge: each row's OpenSSL name fetches a digest of
// the row's size that maps back to the row, and the row's name reads back as its hash.
TEST(HashTable, RowsAgreeWithOpenSSL) {
  for (const HashInfo& row : kHashTable) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(findHash(row.hash), &row);
    EXPECT_EQ(hashByName(row.name), row.hash);
    EvpMdPtr md(EVP_MD_fetch(nullptr, row.opensslName, nullptr));
    ASSERT_TRUE(md);
    EXPECT_EQ(static_cast<std::size_t>(EVP_MD_get_size(md.get())), row.size);
    EXPECT_EQ(hashOfDigest(md.get()), row.hash);
    EXPECT_EQ(hashByOpenSslName(row.opensslName), row.hash);
    // The prefix ends with the OCTET STRING header for exactly this many bytes.
    if (!row.digestInfoPrefix.empty()) {
      EXPECT_EQ(row.digestInfoPrefix.back(), row.size);
    }
  }
  EXPECT_EQ(findHash(static_cast<Hash>(std::size(kHashTable))), nullptr);
  EXPECT_EQ(findHash(static_cast<Hash>(-1)), nullptr);
}

// The TLS key receives whichever of OpenSSL's names libssl used; each maps to one row, and
// digests outside the table, or unknown names, map to none without leaving an error queued.
TEST(HashTable, LookupByOpenSslName) {
  struct Case {
    const char* name;
    std::optional<Hash> hash;
  };
  const Case cases[] = {
      {"SHA2-256", Hash::kSha256},
      {"SHA256", Hash::kSha256},
      {"sha256", Hash::kSha256},
      {"SHA-256", Hash::kSha256},
      {"2.16.840.1.101.3.4.2.1", Hash::kSha256},
      {"SHA2-384", Hash::kSha384},
      {"SHA384", Hash::kSha384},
      {"SHA2-512", Hash::kSha512},
      {"SHA512", Hash::kSha512},
      {"SHA1", Hash::kSha1},
      {"SHA-1", Hash::kSha1},
      {"SHA512-224", Hash::kSha512_224},
      {"SHA-512/256", Hash::kSha512_256},
      {"SHA3-256", Hash::kSha3_256},
      {"MD5", Hash::kMd5},
      {"MD5-SHA1", std::nullopt},
      {"SHAKE256", std::nullopt},
      {"BLAKE2B-512", std::nullopt},
      {"MD4", std::nullopt},
      {"no-such-digest", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  ERR_clear_error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "null");
    EXPECT_EQ(hashByOpenSslName(c.name), c.hash);
    EXPECT_EQ(ERR_peek_error(), 0UL);
  }
  EXPECT_EQ(hashOfDigest(nullptr), std::nullopt);
}

TEST(HashTable, LookupByNameIsExact) {
  for (const char* name : {"", "sha-256", "SHA256", "SHA2-256", "SHA-512/224 ", "BLAKE2b-512"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(hashByName(name), std::nullopt);
  }
}

}  // namespace
}  // namespace varlow
