// Certificates are verified against the system's trust store: a loopback
// server with a self-signed certificate is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http_test_support.hpp"

namespace qavo::http::testing {
namespace {

// A self-signed certificate for 127.0.0.1 (valid for a hundred years) and its key.
constexpr const char* kCert = R"(-----BEGIN CERTIFICATE-----
MIIBjzCCATagAwIBAgIUdLa0pFjIVt8SCgHjiRtSi7YU3/4wCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxNTA1MjIxM1oYDzIxMjYxMTIx
MDUyMjEzWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAATvDAN/pJl8CcSIN2mkXNRGHBoLUR2HLZRvTqWLMP1jSW50+jmd5DTT
uTI4rzRAbG7v0OM/vk1yLy+K+ay/aHDqo2QwYjAdBgNVHQ4EFgQURvZ6kDL/sJZ0
5T1uvYT42kdYNJEwHwYDVR0jBBgwFoAURvZ6kDL/sJZ05T1uvYT42kdYNJEwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0cAMEQC
IFsKnvLGLjQxIz1UKq8Hs9s1GZEMtSzOjBTm2iUl5dy7AiAr6ABGMCLJl/elHFdI
YLRxcn5+1H/6qoS6nAISjumGvg==
-----END CERTIFICATE-----
)";
constexpr const char* kKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgKSwLVFYAN2Hmu9nZ
WRhS+IDlKGWswzhKFvGXAagk6gOhRANCAATvDAN/pJl8CcSIN2mkXNRGHBoLUR2H
LZRvTqWLMP1jSW50+jmd5DTTuTI4rzRAbG7v0OM/vk1yLy+K+ay/aHDq
-----END PRIVATE KEY-----
)";

// Accepts one connection on a loopback port and offers the certificate.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve_one(); });
  }
  ~SelfSignedTlsServer() {
    thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve_one() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1) return;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(kCert, -1);
    BIO* key_bio = BIO_new_mem_buf(kKey, -1);
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_accept(ssl);  // the client gives up once it has seen the certificate
    SSL_free(ssl);
    ::close(fd);
    EVP_PKEY_free(key);
    X509_free(cert);
    BIO_free(key_bio);
    BIO_free(cert_bio);
    SSL_CTX_free(ctx);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HttpTls, RefusesACertificateNoTrustedAuthoritySigned) {
  SelfSignedTlsServer server;
  auto resp =
      run(make_client().send(Request::get("https://127.0.0.1:" + std::to_string(server.port()) + "/")));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().to_string(), "SSL certificate problem: self-signed certificate");
}

}  // namespace
}  // namespace qavo::http::testing
