#pragma once
// Internal to the HTTP client: libcurl's descriptors made close-on-exec, so
// that no program this process starts inherits a connection to a server (it
// could write a request of its own on it and leave its answer to be read as
// ours) or the multi handle's wake-up pair.
#include <curl/curl.h>

namespace qavo::http::detail {

// CURLOPT_OPENSOCKETFUNCTION: the socket libcurl asks for, close-on-exec from
// its making.
curl_socket_t open_cloexec_socket(void* unused, curlsocktype purpose, curl_sockaddr* address);

// curl_multi_init(), with the sockets it opens (its wake-up pair, made
// without close-on-exec by this libcurl) marked close-on-exec.
CURLM* multi_init_cloexec();

}  // namespace qavo::http::detail
