// Only in the release executable, which is linked statically.
//
// The C library's name service (host, service and user lookups through
// nsswitch.conf) and its dynamic loader need, at run time, the shared modules
// of the very C library the executable was built with, which the machines it
// runs on do not have. The linker sends the references to them here instead
// (--wrap, src/app/CMakeLists.txt), so the executable holds neither:
//
// - getaddrinfo and freeaddrinfo are answered with c-ares, reading
//   /etc/hosts and /etc/resolv.conf as the C library does, and the services
//   file for a service name: libcurl's resolver (proxy hosts; the plugin hands
//   libcurl the addresses of every AWS host itself), gRPC's native resolver
//   (never used: the server listens on a Unix socket or a descriptor) and
//   OpenSSL's BIO_lookup_ex (only its connect and accept BIOs, unused) call it.
// - The rest fail at once, since nothing the plugin runs reaches them:
//   getnameinfo and gethostbyname (OpenSSL's BIO_ADDR_hostname_string and
//   BIO_gethostbyname, again only its connect and accept BIOs: every TLS
//   connection here is made on a socket that is already connected);
//   getservbyname and getservbyport_r (c-ares, only for a service name that
//   is not a number, which no caller passes, and in ares_getnameinfo, which
//   nothing calls); dlopen and dlerror (OpenSSL's module loader, only for
//   providers and engines that configuration or code asks for by module name:
//   the plugin initialises OpenSSL without configuration and loads neither).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/etc_files.h"
#include "platform/http/transport/name_lookup.h"

namespace {

using platform::http::transport::SocketAddress;

// The port a service text names: digits, or a name from the services file.
int ServicePort(const char* service, int flags, int socktype, uint16_t& port) {
  if (service == nullptr || *service == '\0') return 0;
  std::string_view text(service);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value <= 65535) {
    port = static_cast<uint16_t>(value);
    return 0;
  }
  if ((flags & AI_NUMERICSERV) != 0) return EAI_NONAME;
  auto found = base::LookupServicePort(text, socktype == SOCK_DGRAM ? "udp" : "tcp");
  if (!found) return EAI_SERVICE;
  port = static_cast<uint16_t>(*found);
  return 0;
}

SocketAddress Numeric(int family, const void* bytes, uint16_t port) {
  SocketAddress a;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
    in->sin_family = AF_INET;
    memcpy(&in->sin_addr, bytes, sizeof in->sin_addr);
    in->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    in6->sin6_family = AF_INET6;
    memcpy(&in6->sin6_addr, bytes, sizeof in6->sin6_addr);
    in6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
  }
  return a;
}

}  // namespace

extern "C" {

int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                       addrinfo** res) {
  if (res == nullptr) return EAI_FAIL;
  *res = nullptr;
  const int family = hints != nullptr ? hints->ai_family : AF_UNSPEC;
  const int socktype = hints != nullptr ? hints->ai_socktype : 0;
  const int protocol = hints != nullptr ? hints->ai_protocol : 0;
  const int flags = hints != nullptr ? hints->ai_flags : 0;
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) return EAI_FAMILY;
  if (node == nullptr && service == nullptr) return EAI_NONAME;
  uint16_t port = 0;
  if (int rc = ServicePort(service, flags, socktype, port); rc != 0) return rc;

  std::vector<SocketAddress> addresses;
  in6_addr bytes{};
  if (node == nullptr) {
    // The wildcard address to listen on, or the local system to connect to.
    const bool passive = (flags & AI_PASSIVE) != 0;
    in_addr v4{htonl(passive ? INADDR_ANY : INADDR_LOOPBACK)};
    if (family != AF_INET6) addresses.push_back(Numeric(AF_INET, &v4, port));
    if (family != AF_INET) {
      addresses.push_back(Numeric(AF_INET6, passive ? &in6addr_any : &in6addr_loopback, port));
    }
  } else if (family != AF_INET6 && inet_pton(AF_INET, node, &bytes) == 1) {
    addresses.push_back(Numeric(AF_INET, &bytes, port));
  } else if (family != AF_INET && inet_pton(AF_INET6, node, &bytes) == 1) {
    addresses.push_back(Numeric(AF_INET6, &bytes, port));
  } else if ((flags & AI_NUMERICHOST) != 0) {
    return EAI_NONAME;
  } else {
    auto found = platform::http::transport::LookupHost(base::Context::Background(), node, port,
                                                       family, std::nullopt);
    if (!found) {
      return found.error().Message().ends_with(": no such host") ? EAI_NONAME : EAI_AGAIN;
    }
    addresses = std::move(*found);
  }

  // One entry per address and socket type, as the C library answers.
  std::vector<int> types;
  if (socktype != 0) {
    types.push_back(socktype);
  } else {
    types = {SOCK_STREAM, SOCK_DGRAM};
  }
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const SocketAddress& a : addresses) {
    for (int type : types) {
      auto* ai = static_cast<addrinfo*>(calloc(1, sizeof(addrinfo) + a.len));
      if (ai == nullptr) {
        freeaddrinfo(head);
        return EAI_MEMORY;
      }
      ai->ai_family = a.addr.ss_family;
      ai->ai_socktype = type;
      ai->ai_protocol = protocol != 0 ? protocol : type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
      ai->ai_addrlen = a.len;
      ai->ai_addr = reinterpret_cast<sockaddr*>(ai + 1);
      memcpy(ai->ai_addr, &a.addr, a.len);
      if ((flags & AI_CANONNAME) != 0 && head == nullptr && node != nullptr) {
        ai->ai_canonname = strdup(node);
      }
      *tail = ai;
      tail = &ai->ai_next;
    }
  }
  *res = head;
  return head != nullptr ? 0 : EAI_NONAME;
}

void __wrap_freeaddrinfo(addrinfo* res) {
  while (res != nullptr) {
    addrinfo* next = res->ai_next;
    free(res->ai_canonname);
    free(res);
    res = next;
  }
}

int __wrap_getnameinfo(const sockaddr* /*addr*/, socklen_t /*addrlen*/, char* /*host*/,
                       socklen_t /*hostlen*/, char* /*serv*/, socklen_t /*servlen*/,
                       int /*flags*/) {
  return EAI_FAIL;
}

hostent* __wrap_gethostbyname(const char* /*name*/) {
  h_errno = NO_RECOVERY;
  return nullptr;
}

servent* __wrap_getservbyname(const char* /*name*/, const char* /*proto*/) { return nullptr; }

int __wrap_getservbyport_r(int /*port*/, const char* /*proto*/, servent* /*result_buf*/,
                           char* /*buf*/, size_t /*buflen*/, servent** result) {
  if (result != nullptr) *result = nullptr;
  return ENOENT;
}

void* __wrap_dlopen(const char* /*file*/, int /*mode*/) { return nullptr; }

char* __wrap_dlerror() {
  static char text[] = "dynamic loading is not available in this static executable";
  return text;
}

}  // extern "C"
