#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

namespace varlow {

// The hashes a signature may name: the signer (which checks the digest's length), the token
// client (which builds what the token signs) and the TLS key (which maps OpenSSL's digest) all
// read them from kHashTable below, so a hash is added or changed in one row.
enum class Hash {
  kMd5,
  kSha1,
  kSha224,
  kSha256,
  kSha384,
  kSha512,
  kSha3_224,
  kSha3_256,
  kSha3_384,
  kSha3_512,
  kSha512_224,
  kSha512_256,
};

// The RSA signature paddings: RSASSA-PKCS1-v1_5 and RSASSA-PSS (RFC 8017, sections 8.2 and 8.1).
enum class Padding { kPkcs1v15, kPss };

// One hash and what each layer needs of it. The PKCS#11 numbers are held as plain numbers
// because this layer cannot see the PKCS#11 declarations; the token client checks them against
// its CKM_ and CKG_ constants at compile time.
struct HashInfo {
  Hash hash;
  std::string_view name;  // as messages print it: "SHA-256"
  std::size_t size;       // digest bytes
  // The DER DigestInfo (RFC 8017, EMSA-PKCS1-v1_5 step 2) up to the digest: the hash's
  // AlgorithmIdentifier with NULL parameters and the OCTET STRING header. Empty where the token
  // is not asked for PKCS#1 v1.5 with this hash.
  std::span<const std::uint8_t> digestInfoPrefix;
  // CK_RSA_PKCS_PSS_PARAMS.hashAlg (a CKM_ value) and .mgf (a CKG_MGF1_ value); both 0 where the
  // token is not asked for PSS with this hash.
  unsigned long pkcs11Hash;
  unsigned long pkcs11Mgf;
  const char* opensslName;  // OpenSSL's own name of the digest, for EVP_MD_fetch and EVP_MD_is_a
};

namespace hash_detail {

inline constexpr std::array<std::uint8_t, 15> kSha1Prefix = {
    0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// The SHA-2 and SHA-3 hashes share the arc 2.16.840.1.101.3.4.2.n, so their prefixes differ only
// in the arc's last number and the lengths.
constexpr std::array<std::uint8_t, 19> nistPrefix(std::uint8_t n, std::uint8_t size) {
  const auto length = static_cast<std::uint8_t>(0x11 + size);  // the DigestInfo sequence's length
  return {0x30, length, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
          0x65, 0x03,   0x04, 0x02, n,    0x05, 0x00, 0x04, size};
}
inline constexpr auto kSha224Prefix = nistPrefix(0x04, 28);
inline constexpr auto kSha256Prefix = nistPrefix(0x01, 32);
inline constexpr auto kSha384Prefix = nistPrefix(0x02, 48);
inline constexpr auto kSha512Prefix = nistPrefix(0x03, 64);
inline constexpr auto kSha3_224Prefix = nistPrefix(0x07, 28);
inline constexpr auto kSha3_256Prefix = nistPrefix(0x08, 32);
inline constexpr auto kSha3_384Prefix = nistPrefix(0x09, 48);
inline constexpr auto kSha3_512Prefix = nistPrefix(0x0a, 64);

}  // namespace hash_detail

// Every hash, in the order of the enumeration. MD5, SHA-512/224 and SHA-512/256 are known by
// name and size but the token is asked for neither padding with them.
inline constexpr HashInfo kHashTable[] = {
    {Hash::kMd5, "MD5", 16, {}, 0, 0, "MD5"},
    {Hash::kSha1, "SHA-1", 20, hash_detail::kSha1Prefix, 0x220, 0x1, "SHA1"},
    {Hash::kSha224, "SHA-224", 28, hash_detail::kSha224Prefix, 0x255, 0x5, "SHA2-224"},
    {Hash::kSha256, "SHA-256", 32, hash_detail::kSha256Prefix, 0x250, 0x2, "SHA2-256"},
    {Hash::kSha384, "SHA-384", 48, hash_detail::kSha384Prefix, 0x260, 0x3, "SHA2-384"},
    {Hash::kSha512, "SHA-512", 64, hash_detail::kSha512Prefix, 0x270, 0x4, "SHA2-512"},
    {Hash::kSha3_224, "SHA3-224", 28, hash_detail::kSha3_224Prefix, 0x2b5, 0x6, "SHA3-224"},
    {Hash::kSha3_256, "SHA3-256", 32, hash_detail::kSha3_256Prefix, 0x2b0, 0x7, "SHA3-256"},
    {Hash::kSha3_384, "SHA3-384", 48, hash_detail::kSha3_384Prefix, 0x2c0, 0x8, "SHA3-384"},
    {Hash::kSha3_512, "SHA3-512", 64, hash_detail::kSha3_512Prefix, 0x2d0, 0x9, "SHA3-512"},
    {Hash::kSha512_224, "SHA-512/224", 28, {}, 0, 0, "SHA2-512/224"},
    {Hash::kSha512_256, "SHA-512/256", 32, {}, 0, 0, "SHA2-512/256"},
};

// The row of `hash`, or null for a value outside the enumeration (which only a cast can make).
constexpr const HashInfo* findHash(Hash hash) {
  const auto index = static_cast<std::size_t>(hash);
  return index < std::size(kHashTable) ? &kHashTable[index] : nullptr;
}

static_assert(
    [] {
      for (std::size_t i = 0; i < std::size(kHashTable); ++i) {
        if (static_cast<std::size_t>(kHashTable[i].hash) != i) return false;
      }
      return true;
    }(),
    "kHashTable must list the hashes in the order of the enumeration");

// The hash that OpenSSL's `md` computes, or none when it is not in the table.
std::optional<Hash> hashOfDigest(const EVP_MD* md);

// The hash under any name OpenSSL gives the digest ("SHA2-256", "SHA256", "sha-256", its OID),
// as OpenSSL's default provider knows them; none when the name is unknown or not in the table.
// Leaves OpenSSL's error queue as it found it.
std::optional<Hash> hashByOpenSslName(const char* name);

// The PSS salt length that a requested `saltLength` means with `hash`: 0 (automatic) and -1 (as
// long as the digest) become the digest size, and so does any other negative value, which no salt
// length can be (OpenSSL's -2 and -3 land here); a positive value passes unchanged.
constexpr unsigned long pssSaltLength(const HashInfo& hash, long saltLength) {
  return saltLength < 1 ? hash.size : static_cast<unsigned long>(saltLength);
}

}  // namespace varlow
