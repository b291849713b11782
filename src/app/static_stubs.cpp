// Only in the release executable, which is linked statically.
//
// The C library's name service (host, service and user lookups through
// nsswitch.conf) and its dynamic loader need, at run time, the shared modules
// of the very C library the executable was built with, which the machines it
// runs on do not have. The plugin makes all its lookups itself (c-ares, and
// the files in /etc read directly), but bundled libraries keep references it
// never reaches:
//
// - OpenSSL: dlopen in its module loader (DSO), used only for providers and
//   engines that configuration or code asks for by module name: the plugin
//   initialises OpenSSL without configuration and loads neither;
//   getaddrinfo, freeaddrinfo, getnameinfo and gethostbyname in BIO_lookup_ex,
//   BIO_ADDR_hostname_string and BIO_gethostbyname, which only OpenSSL's
//   connect and accept BIOs call: every TLS connection here is made on a
//   socket that is already connected.
// - c-ares: getservbyname in ares_getaddrinfo, reached only for a service
//   name that is not a number (every caller passes none, or a number with
//   ARES_AI_NUMERICSERV); getservbyport_r in ares_getnameinfo, which nothing
//   calls.
// - gRPC: getaddrinfo in its native resolver, reached only for a DNS target;
//   the plugin's server listens on a Unix socket or a descriptor and makes
//   no channel to a DNS name.
//
// The linker sends those references here instead (--wrap, cmake/release.cmake),
// so the executable holds neither the name service nor the dynamic loader,
// and a path that reached one anyway would fail at once with an error rather
// than load the modules of another C library.
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <stddef.h>

extern "C" {

int __wrap_getaddrinfo(const char* /*node*/, const char* /*service*/, const addrinfo* /*hints*/,
                       addrinfo** res) {
  if (res != nullptr) *res = nullptr;
  return EAI_FAIL;
}

void __wrap_freeaddrinfo(addrinfo* /*res*/) {}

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
