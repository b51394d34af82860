/*
 * Points the context at OpenSSL's default certificate paths and clears queued errors on failure.
 */
#include <openssl/err.h>

#include "net/tls_roots.h"

namespace tarno {

result<> loadSystemRoots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    ERR_clear_error();
    return fail("tls: system certificates: default paths unavailable");
  }
  return {};
}

}  // namespace tarno
