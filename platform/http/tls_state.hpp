#pragma once
// OpenSSL frees its process-wide state (locks, error tables) from an exit
// handler by default. The runtime's workers are never joined, so one may
// still close a TLS stream or free a context while the process exits, on
// state already freed: the state is kept for the process's life instead.

namespace qavo::http {

// Effective before any other use of OpenSSL in the process, which it also
// runs at load (tls_state.cpp); any later call does nothing. Thread-safe.
void keep_tls_state_past_exit();

}  // namespace qavo::http
