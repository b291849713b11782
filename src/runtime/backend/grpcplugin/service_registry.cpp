/*
 * Keeps two ordered sets, service names and full method paths, behind one mutex. Both Add
 * overloads build paths in the same "/service/method" form that HasMethod looks up verbatim. The
 * list getters return copies, so callers can iterate without the lock.
 */
#include "runtime/backend/grpcplugin/service_registry.h"

#include <google/protobuf/descriptor.h>

namespace runtime::backend::grpcplugin {

// Adding a service again changes nothing, since the sets drop duplicates.
void ServiceRegistry::Add(const google::protobuf::ServiceDescriptor& service) {
  std::lock_guard lock(mu_);
  services_.insert(service.full_name());
  for (int i = 0; i < service.method_count(); ++i) {
    methods_.insert("/" + service.full_name() + "/" + service.method(i)->name());
  }
}

void ServiceRegistry::Add(std::string_view service,
                          std::initializer_list<std::string_view> methods) {
  std::lock_guard lock(mu_);
  services_.insert(std::string(service));
  for (auto m : methods) methods_.insert("/" + std::string(service) + "/" + std::string(m));
}

bool ServiceRegistry::HasService(std::string_view service) const {
  std::lock_guard lock(mu_);
  return services_.find(service) != services_.end();
}

std::vector<std::string> ServiceRegistry::Services() const {
  std::lock_guard lock(mu_);
  return {services_.begin(), services_.end()};
}

bool ServiceRegistry::HasMethod(std::string_view path) const {
  std::lock_guard lock(mu_);
  return methods_.find(path) != methods_.end();
}

std::vector<std::string> ServiceRegistry::Methods() const {
  std::lock_guard lock(mu_);
  return {methods_.begin(), methods_.end()};
}

// Only the first slash after the leading one cuts: "/a.B/C/D" gives "a.B" and "C/D", while "/a.B"
// or an empty path gives "unknown" twice.
std::pair<std::string, std::string> SplitMethodName(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return {"unknown", "unknown"};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace runtime::backend::grpcplugin
