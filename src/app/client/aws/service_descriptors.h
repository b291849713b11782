// The AWS services the app supports, one descriptor each: what the services
// answer says of a service, the regions it is offered in and the fetcher
// that discovers its resources. A new service is one more descriptor here,
// with its fetcher's file pair.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "app/client/aws/fetcher.h"
#include "app/models/service.h"

namespace app::client::aws {

struct ServiceDescriptor {
  // The service key of the routes and of the answers, e.g. "prometheus":
  // lower-case letters only, as the routes' service pattern demands.
  std::string_view id;
  std::string_view name;    // display name
  std::string_view plugin;  // ID of the host data-source plugin that serves it
  // The AWS endpoint prefix of the API whose regional endpoint the regions
  // answer shows (for the user interface only).
  std::string_view endpoint_prefix;
  // The regions the service is offered in, by code; empty for every region of
  // the region table.
  std::span<const std::string_view> regions;
  // Searches one region and account for the service's resources; null for a
  // flat service, whose resources are not discovered.
  fetchResourcesFn* fetch = nullptr;
  // The operation `fetch` opens with.
  FirstOperation first_operation{};

  bool flat() const { return fetch == nullptr; }
};

// Every supported service, in the order of the services answer.
std::span<const ServiceDescriptor> ServiceDescriptors();

// The descriptor of a service ID (exact match), or null.
const ServiceDescriptor* FindService(std::string_view id);

// The services answer: one record per descriptor, in table order.
std::vector<models::Service> ServiceTable();

}  // namespace app::client::aws
