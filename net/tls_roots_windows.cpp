// OpenSSL on Windows trusts nothing by default: the roots come from the system's
// certificate store, where Windows Update keeps them current.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <string>

#include "net/tls_roots.h"

namespace tarno {

result<> loadSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"ROOT");
  if (store == nullptr) return fail("tls: system certificates: error " + std::to_string(GetLastError()));
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;  // a certificate OpenSSL cannot read is not one it could use
    if (X509_STORE_add_cert(trusted, x) == 1) added++;
    X509_free(x);
  }
  CertCloseStore(store, 0);
  ERR_clear_error();  // duplicates and unreadable entries leave errors nobody asked about
  if (added == 0) return fail("tls: system certificates: the ROOT store holds none");
  return {};
}

}  // namespace tarno
