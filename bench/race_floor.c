/* The floor of the bridge's job, for bench/race_curl.sh: the least a program must do for one
 * mutual-TLS GET with a token-held key, written plainly in C against the same libraries (OpenSSL
 * 3, the same PKCS#11 module through the same test module). It loads the module, logs in once,
 * finds the certificate by its SHA-1 thumbprint and the key by the certificate's CKA_ID, proves
 * the key with one signature verified against the certificate, and makes one TLS 1.2 GET whose
 * client signature is made on the token, trusting one CA file or one hashed directory. Nothing
 * else: no JSON, no checks beyond the handshake's, no watchdog, no clean-up but C_Finalize.
 *
 * With CONTRACT set in the environment it also makes the token calls the bridge's contract asks
 * for beyond that (every mechanism's information, each object's attributes in two passes and its
 * CKA_UNIQUE_ID alone, every private key read, the key found again before each signature), so
 * that the race can tell the cost of those calls from the cost of the rest of the bridge.
 *
 * Usage: race_floor MODULE PIN THUMBPRINT CAFILE|- CADIR|- ADDRESS PORT
 * Prints the answer's body on success; exit status 0 when the status is 200. */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* The standard's declarations as p11-kit ships them (-I/usr/include/p11-kit-1). */
#include <p11-kit/pkcs11.h>
#ifndef CKA_UNIQUE_ID
#define CKA_UNIQUE_ID 0x4UL /* PKCS#11 3.0 */
#endif

static CK_FUNCTION_LIST* p11;
static CK_SESSION_HANDLE session;
static CK_OBJECT_HANDLE key;
static int contract;
static unsigned char key_label[256];
static CK_ULONG key_label_len;
static unsigned char key_id[64];
static CK_ULONG key_id_len;

static void die(const char* what) {
  fprintf(stderr, "race_floor: %s\n", what);
  ERR_print_errors_fp(stderr);
  exit(1);
}

/* One search: the first object matching `template`. */
static CK_OBJECT_HANDLE findOne(CK_ATTRIBUTE* template, CK_ULONG count) {
  CK_OBJECT_HANDLE found[16];
  CK_ULONG n = 0;
  if (p11->C_FindObjectsInit(session, template, count) != CKR_OK ||
      p11->C_FindObjects(session, found, 16, &n) != CKR_OK || p11->C_FindObjectsFinal(session))
    die("find objects");
  return n ? found[0] : CK_INVALID_HANDLE;
}

/* The contract's extra reads of one object: the attributes' lengths, then their values, then
 * CKA_UNIQUE_ID alone. */
static void contractRead(CK_OBJECT_HANDLE object, const CK_ATTRIBUTE_TYPE* types, int count) {
  CK_ATTRIBUTE attributes[8];
  static unsigned char buffers[8][8192];
  for (int i = 0; i < count; ++i) attributes[i] = (CK_ATTRIBUTE){types[i], NULL, 0};
  p11->C_GetAttributeValue(session, object, attributes, (CK_ULONG)count);
  for (int i = 0; i < count; ++i) {
    if (attributes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || !attributes[i].ulValueLen)
      continue;
    attributes[i].pValue = buffers[i];
  }
  p11->C_GetAttributeValue(session, object, attributes, (CK_ULONG)count);
  CK_ATTRIBUTE unique = {CKA_UNIQUE_ID, NULL, 0};
  p11->C_GetAttributeValue(session, object, &unique, 1);
}

/* The contract's discovery of the slot: its mechanisms with their information. */
static void contractDiscovery(CK_SLOT_ID slot) {
  CK_INFO info;
  CK_SLOT_INFO slot_info;
  CK_TOKEN_INFO token_info;
  CK_MECHANISM_TYPE mechanisms[256];
  CK_ULONG count = 0;
  p11->C_GetInfo(&info);
  p11->C_GetSlotInfo(slot, &slot_info);
  p11->C_GetTokenInfo(slot, &token_info);
  p11->C_GetMechanismList(slot, NULL, &count);
  if (count > 256) count = 256;
  p11->C_GetMechanismList(slot, mechanisms, &count);
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_MECHANISM_INFO mechanism;
    p11->C_GetMechanismInfo(slot, mechanisms[i], &mechanism);
  }
}

/* The contract finds the key again, by label and CKA_ID, before each signature. */
static void contractFindKey(void) {
  if (!contract) return;
  CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE again[] = {{CKA_CLASS, &key_class, sizeof key_class},
                          {CKA_LABEL, key_label, key_label_len},
                          {CKA_ID, key_id, key_id_len}};
  CK_OBJECT_HANDLE found[64];
  CK_ULONG n = 0;
  p11->C_FindObjectsInit(session, again, 3);
  p11->C_FindObjects(session, found, 64, &n);
  p11->C_FindObjectsFinal(session);
}

static const unsigned char kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                            0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                            0x01, 0x05, 0x00, 0x04, 0x20};

/* The key's private operation on the token: PKCS#1 v1.5 on a DigestInfo, or the raw operation
 * for PSS, whose padding OpenSSL has already applied. */
static int tokenPrivateEncrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa,
                               int padding) {
  CK_MECHANISM mechanism = {padding == RSA_NO_PADDING ? CKM_RSA_X_509 : CKM_RSA_PKCS, NULL, 0};
  CK_ULONG length = (CK_ULONG)RSA_size(rsa);
  if (padding != RSA_NO_PADDING && padding != RSA_PKCS1_PADDING) return -1;
  contractFindKey();
  if (p11->C_SignInit(session, &mechanism, key) != CKR_OK ||
      p11->C_Sign(session, (CK_BYTE_PTR)from, (CK_ULONG)flen, to, &length) != CKR_OK)
    return -1;
  return (int)length;
}

int main(int argc, char** argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: %s MODULE PIN THUMBPRINT CAFILE|- CADIR|- ADDRESS PORT\n", argv[0]);
    return 2;
  }
  const char* ca_file = strcmp(argv[4], "-") ? argv[4] : NULL;
  const char* ca_dir = strcmp(argv[5], "-") ? argv[5] : NULL;
  contract = getenv("CONTRACT") != NULL;

  /* The module, the session and the one login. */
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) die(dlerror());
  CK_C_GetFunctionList get_list = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
  if (!get_list || get_list(&p11) != CKR_OK) die("C_GetFunctionList");
  CK_C_INITIALIZE_ARGS init = {0};
  init.flags = CKF_OS_LOCKING_OK;
  if (p11->C_Initialize(&init) != CKR_OK) die("C_Initialize");
  CK_SLOT_ID slots[4];
  CK_ULONG slot_count = 4;
  if (p11->C_GetSlotList(CK_TRUE, slots, &slot_count) != CKR_OK || slot_count != 1)
    die("one token-present slot");
  if (contract) contractDiscovery(slots[0]);
  if (p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, NULL, NULL, &session) != CKR_OK)
    die("C_OpenSession");
  if (p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)argv[2], strlen(argv[2])) != CKR_OK)
    die("C_Login");

  /* The certificate by its thumbprint: every certificate's value and CKA_ID in one call. */
  CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
  CK_ATTRIBUTE by_class = {CKA_CLASS, &cert_class, sizeof cert_class};
  CK_OBJECT_HANDLE certs[16];
  CK_ULONG cert_count = 0;
  if (p11->C_FindObjectsInit(session, &by_class, 1) != CKR_OK ||
      p11->C_FindObjects(session, certs, 16, &cert_count) != CKR_OK ||
      p11->C_FindObjectsFinal(session) != CKR_OK)
    die("certificate search");
  X509* leaf = NULL;
  unsigned char id[64];
  CK_ULONG id_len = 0;
  for (CK_ULONG i = 0; contract && i < cert_count; ++i) {
    static const CK_ATTRIBUTE_TYPE kCertificate[] = {CKA_LABEL, CKA_ID, CKA_VALUE};
    contractRead(certs[i], kCertificate, 3);
  }
  for (CK_ULONG i = 0; i < cert_count && !leaf; ++i) {
    unsigned char value[8192], object_id[64];
    CK_ATTRIBUTE attributes[] = {{CKA_VALUE, value, sizeof value},
                                 {CKA_ID, object_id, sizeof object_id}};
    if (p11->C_GetAttributeValue(session, certs[i], attributes, 2) != CKR_OK) continue;
    unsigned char digest[SHA_DIGEST_LENGTH];
    char hex[2 * SHA_DIGEST_LENGTH + 1];
    SHA1(value, attributes[0].ulValueLen, digest);
    for (int b = 0; b < SHA_DIGEST_LENGTH; ++b) sprintf(hex + 2 * b, "%02x", digest[b]);
    if (strcmp(hex, argv[3]) != 0) continue;
    const unsigned char* der = value;
    leaf = d2i_X509(NULL, &der, (long)attributes[0].ulValueLen);
    memcpy(id, object_id, attributes[1].ulValueLen);
    id_len = attributes[1].ulValueLen;
  }
  if (!leaf) die("no certificate with that thumbprint");

  /* The key under the certificate's CKA_ID. */
  CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE key_template[] = {{CKA_CLASS, &key_class, sizeof key_class}, {CKA_ID, id, id_len}};
  if (contract) {
    /* The contract searches every private key and reads each one. */
    CK_ATTRIBUTE every_key = {CKA_CLASS, &key_class, sizeof key_class};
    CK_OBJECT_HANDLE keys[64];
    CK_ULONG key_count = 0;
    p11->C_FindObjectsInit(session, &every_key, 1);
    p11->C_FindObjects(session, keys, 64, &key_count);
    p11->C_FindObjectsFinal(session);
    static const CK_ATTRIBUTE_TYPE kKey[] = {CKA_KEY_TYPE, CKA_LABEL, CKA_ID, CKA_MODULUS_BITS,
                                             CKA_MODULUS};
    for (CK_ULONG i = 0; i < key_count; ++i) contractRead(keys[i], kKey, 5);
  }
  key = findOne(key_template, 2);
  if (key == CK_INVALID_HANDLE) die("no key for the certificate");
  CK_ATTRIBUTE label = {CKA_LABEL, key_label, sizeof key_label};
  if (contract && p11->C_GetAttributeValue(session, key, &label, 1) == CKR_OK)
    key_label_len = label.ulValueLen;
  memcpy(key_id, id, id_len);
  key_id_len = id_len;

  /* The proof: the SHA-256 digest of a fresh challenge signed on the token, verified with the
   * certificate's key. */
  unsigned char challenge[32], to_sign[sizeof kSha256Info + 32], signature[512];
  if (RAND_bytes(challenge, sizeof challenge) != 1) die("RAND_bytes");
  memcpy(to_sign, kSha256Info, sizeof kSha256Info);
  SHA256(challenge, sizeof challenge, to_sign + sizeof kSha256Info);
  CK_MECHANISM pkcs1 = {CKM_RSA_PKCS, NULL, 0};
  CK_ULONG signature_len = sizeof signature;
  contractFindKey();
  if (p11->C_SignInit(session, &pkcs1, key) != CKR_OK ||
      p11->C_Sign(session, to_sign, sizeof to_sign, signature, &signature_len) != CKR_OK)
    die("proof signature");
  EVP_PKEY* public_key = X509_get0_pubkey(leaf);
  EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(public_key, NULL);
  if (!verify || EVP_PKEY_verify_init(verify) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(verify, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(verify, EVP_sha256()) != 1 ||
      EVP_PKEY_verify(verify, signature, signature_len, to_sign + sizeof kSha256Info, 32) != 1)
    die("the proof does not verify");
  EVP_PKEY_CTX_free(verify);

  /* The client key: the certificate's public RSA key with its private operation on the token. */
  RSA_METHOD* method = RSA_meth_dup(RSA_PKCS1_OpenSSL());
  RSA_meth_set_priv_enc(method, tokenPrivateEncrypt);
  RSA* rsa = RSAPublicKey_dup(EVP_PKEY_get0_RSA(public_key));
  RSA_set_method(rsa, method);
  EVP_PKEY* client_key = EVP_PKEY_new();
  EVP_PKEY_assign_RSA(client_key, rsa);

  /* TLS 1.2 with the bridge's groups, the leaf alone as the client chain. */
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521");
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  if (SSL_CTX_load_verify_locations(ctx, ca_file, ca_dir) != 1) die("trust locations");
  if (SSL_CTX_use_certificate(ctx, leaf) != 1 || SSL_CTX_use_PrivateKey(ctx, client_key) != 1)
    die("client credential");
  SSL* ssl = SSL_new(ctx);
  SSL_set1_host(ssl, argv[6]);

  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)atoi(argv[7]));
  if (inet_pton(AF_INET, argv[6], &address.sin_addr) != 1) die("address");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) die("connect");
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) die("handshake");
  char request[256];
  int request_len = snprintf(request, sizeof request,
                             "GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", argv[6]);
  if (SSL_write(ssl, request, request_len) != request_len) die("write");
  static char answer[65536];
  size_t got = 0;
  for (;;) {
    int n = SSL_read(ssl, answer + got, (int)(sizeof answer - 1 - got));
    if (n <= 0) break;
    got += (size_t)n;
  }
  answer[got] = '\0';
  close(fd);
  p11->C_CloseSession(session);
  p11->C_Finalize(NULL);

  const char* body = strstr(answer, "\r\n\r\n");
  if (strncmp(answer, "HTTP/1.1 200 ", 13) != 0 || !body) die("no 200 answer");
  fputs(body + 4, stdout);
  return 0;
}
