// The app object: the app's logger, the discovery facade and the
// configuration, with the five endpoint handlers of the resource API.
#pragma once

#include <memory>
#include <string_view>

#include "app/api/aws_api_instance.h"
#include "app/application/config.h"
#include "base/env.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/router.h"
#include "runtime/log/logger.h"

namespace app::application {

class AWSProvisioningApp : public std::enable_shared_from_this<AWSProvisioningApp> {
 public:
  AWSProvisioningApp(std::shared_ptr<runtime::log::Logger> logger,
                     std::unique_ptr<api::AwsAPIInstance> aws_api, awsConfig cfg);

  void AccountsHandler(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void ConfigHandler(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void RegionsHandler(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void ServicesHandler(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void ResourcesHandler(platform::http::ResponseWriter& w, platform::http::Request& r) const;

  // Registers the five GET routes of the route table, in table order, on
  // `router`. The router keeps the app alive.
  base::Error RegisterRoutes(platform::http::Router& router) const;

  const awsConfig& config() const { return awsCfg; }

  // True for the calls answered from what the process holds: every call in
  // development mode, else the calls of the routes that the route table
  // marks so (the catalogue, regions and configuration routes). Account and
  // resource discovery wait on AWS.
  bool AnswersWithoutWaiting(std::string_view method, std::string_view path) const;

 private:
  // Writes `json` as a 200 answer with "Content-Type: application/json".
  void writeResponse(platform::http::ResponseWriter& w, std::string_view json) const;
  // Logs `text` at error level, then answers it as a plain-text error.
  void writeError(platform::http::ResponseWriter& w, std::string_view text, int status) const;

  std::shared_ptr<runtime::log::Logger> logger;
  std::unique_ptr<api::AwsAPIInstance> awsAPI;
  awsConfig awsCfg;
};

// Builds the app from the environment: its own logger (debug, JSON lines on
// standard error), the configuration, the clients and the facade.
std::shared_ptr<AWSProvisioningApp> NewAWSProvisioningApp(
    const base::LookupEnvFunc& lookup = base::LookupEnv);

// NewAWSProvisioningApp plus the route table on `router`.
base::Result<std::shared_ptr<AWSProvisioningApp>> initApp(
    platform::http::Router& router, const base::LookupEnvFunc& lookup = base::LookupEnv);

}  // namespace app::application
