// The set of gRPC methods a server really serves. Calls of anything else are
// answered "unknown service" / "unknown method" and are not counted.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class ServiceDescriptor;
}

namespace runtime::backend::grpcplugin {

class ServiceRegistry {
 public:
  // Records every method of the service.
  void Add(const google::protobuf::ServiceDescriptor& service);
  // Records one service by name with its method names.
  void Add(std::string_view service, std::initializer_list<std::string_view> methods);

  bool HasService(std::string_view service) const;
  // The names of the recorded services, in ascending order.
  std::vector<std::string> Services() const;
  // `path` is "/package.Service/Method".
  bool HasMethod(std::string_view path) const;
  // The paths of the recorded methods, in ascending order.
  std::vector<std::string> Methods() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> services_;
  std::set<std::string, std::less<>> methods_;
};

// Splits a method path the way the metrics labels want it: one leading "/"
// dropped, then cut at the next "/"; "unknown" for both without one.
std::pair<std::string, std::string> SplitMethodName(std::string_view path);

}  // namespace runtime::backend::grpcplugin
