#pragma once
// The operating system's trusted root certificates for TLS clients: OpenSSL's default
// paths on Linux; on Windows (where OpenSSL has no default store) the system's "ROOT"
// certificate store, copied into the context.

#include <openssl/ssl.h>

#include "common/error.h"

namespace tarno {

result<> loadSystemRoots(SSL_CTX* ctx);

}  // namespace tarno
