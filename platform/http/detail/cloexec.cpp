#include "platform/http/detail/cloexec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace qavo::http::detail {
namespace {

// The open descriptors, ascending; empty when /proc is not there.
std::vector<int> open_descriptors() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd != own) out.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

CURLM* multi_init_cloexec() {
  // libcurl gives no way to reach the pair, so the sockets that appear
  // across the call are the ones it made. Another thread opening a socket
  // without close-on-exec at this very moment would get the flag too, which
  // only keeps it from a program that was not meant to have it.
  const auto before = open_descriptors();
  CURLM* multi = curl_multi_init();
  for (int fd : open_descriptors()) {
    if (std::binary_search(before.begin(), before.end(), fd)) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

}  // namespace qavo::http::detail
