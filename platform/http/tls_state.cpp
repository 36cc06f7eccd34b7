#include "platform/http/tls_state.hpp"

#include <openssl/crypto.h>

namespace qavo::http {

// The first initialisation decides whether the exit handler is installed;
// OpenSSL runs it once, so a later call only returns.
void keep_tls_state_past_exit() { (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

namespace {

// Asio's TLS support initialises OpenSSL from a static initialiser, before
// main: this runs ahead of every ordinary one in the binary. The calls of
// keep_tls_state_past_exit() link it in wherever OpenSSL is used.
[[gnu::constructor(101)]] void keep_from_load() { keep_tls_state_past_exit(); }

}  // namespace

}  // namespace qavo::http
