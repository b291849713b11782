#include "app/application/app.h"

#include "app/application/resource_clients.h"
#include "app/client/aws/service_descriptors.h"
#include "app/models/json.h"
#include "base/strings.h"
#include "platform/http/errors.h"

namespace app::application {

namespace http = platform::http;

namespace {

// A route variable, or nullopt when the route did not capture it.
std::optional<std::string> Var(const http::Request& r, const char* name) {
  auto it = r.vars.find(name);
  if (it == r.vars.end()) return std::nullopt;
  return it->second;
}

}  // namespace

AWSProvisioningApp::AWSProvisioningApp(std::shared_ptr<runtime::log::Logger> logger,
                                       std::shared_ptr<api::AwsAPIInstance> aws_api, awsConfig cfg)
    : logger(std::move(logger)), awsAPI(std::move(aws_api)), awsCfg(std::move(cfg)) {}

void AWSProvisioningApp::writeResponse(http::ResponseWriter& w, std::string_view json) const {
  // Our JSON writer cannot fail, so there is no encoding error to report.
  w.header().Set("Content-Type", "application/json");
  auto written = w.Write(json);
  if (!written) logger->Error("error writing http response", {"error", written.error()});
}

void AWSProvisioningApp::writeError(http::ResponseWriter& w, std::string_view text,
                                    int status) const {
  logger->Error(text);
  http::Error(w, text, status);
}

void AWSProvisioningApp::AccountsHandler(http::ResponseWriter& w, http::Request& r) const {
  auto res = awsAPI->GetAccounts(r.context, awsCfg.TraversalFetch);
  if (!res) {
    http::Error(w, res.error().Message(), 500);
    return;
  }
  writeResponse(w, models::ToJson(*res));
}

void AWSProvisioningApp::ConfigHandler(http::ResponseWriter& w, http::Request&) const {
  base::JsonWriter json;
  WriteJson(json, awsCfg);
  writeResponse(w, json.str());
}

void AWSProvisioningApp::RegionsHandler(http::ResponseWriter& w, http::Request& r) const {
  auto service = Var(r, "service");
  if (!service) {
    writeError(w, "no service specified", 400);
    return;
  }
  auto res = awsAPI->GetRegions(r.context, *service);
  if (!res) {
    http::Error(w, res.error().Message(), 500);
    return;
  }
  writeResponse(w, models::ToJson(*res));
}

void AWSProvisioningApp::ServicesHandler(http::ResponseWriter& w, http::Request&) const {
  static const std::string kServicesJson = models::ToJson(client::aws::ServiceTable());
  writeResponse(w, kServicesJson);
}

void AWSProvisioningApp::ResourcesHandler(http::ResponseWriter& w, http::Request& r) const {
  auto service = Var(r, "service");
  if (!service) {
    writeError(w, "no service specified", 400);
    return;
  }
  auto regions_var = Var(r, "regions");
  if (!regions_var) {
    writeError(w, "no regions specified", 400);
    return;
  }
  // Items are kept as given: empty and repeated ones included.
  std::vector<models::RegionID> regions = base::Split(*regions_var, ',');
  std::vector<models::AccountID> accounts;
  auto accounts_var = Var(r, "accounts");
  if (accounts_var && !accounts_var->empty()) accounts = base::Split(*accounts_var, ',');

  auto res = awsAPI->GetResources(r.context, *service, regions, accounts);
  if (!res) {
    http::Error(w, res.error().Message(), 500);
    return;
  }
  writeResponse(w, models::ToJson(*res));
}

bool AWSProvisioningApp::AnswersWithoutWaiting(std::string_view, std::string_view path) const {
  if (awsCfg.DevMode) return true;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path == "services" || path == "regions" || path == "config";
}

base::Error AWSProvisioningApp::RegisterRoutes(http::Router& router) const {
  using Handler = void (AWSProvisioningApp::*)(http::ResponseWriter&, http::Request&) const;
  struct Route {
    const char* path;
    std::vector<std::pair<std::string, std::string>> queries;
    Handler handler;
  };
  const Route routes[] = {
      {"/accounts", {}, &AWSProvisioningApp::AccountsHandler},
      {"/config", {}, &AWSProvisioningApp::ConfigHandler},
      {"/regions", {{"service", "{service:[a-z]+}"}}, &AWSProvisioningApp::RegionsHandler},
      {"/services", {}, &AWSProvisioningApp::ServicesHandler},
      {"/services/{service:[a-z]+}/resources",
       {{"regions", "{regions:[a-z0-9,\\-,\\,]+}"}, {"accounts", "{accounts:[0-9,\\,]*}"}},
       &AWSProvisioningApp::ResourcesHandler},
  };
  for (const auto& route : routes) {
    Handler handler = route.handler;
    base::Error err = router.Handle(
        http::RouteSpec{.path_template = route.path, .methods = {"GET"}, .queries = route.queries},
        [self = shared_from_this(), handler](http::ResponseWriter& w, http::Request& r) {
          (self.get()->*handler)(w, r);
        });
    if (err) return err;
  }
  return base::Error();
}

std::shared_ptr<AWSProvisioningApp> NewAWSProvisioningApp(const base::LookupEnvFunc& lookup) {
  auto logger = runtime::log::New();
  awsConfig cfg = getConfig(lookup);
  ResourceClients clients = buildResourceClients(*logger, cfg);
  auto facade = api::New(std::move(clients.regions), std::move(clients.accounts),
                         std::move(clients.resources), std::move(clients.unavailable));
  return std::make_shared<AWSProvisioningApp>(std::move(logger), std::move(facade), std::move(cfg));
}

base::Result<std::shared_ptr<AWSProvisioningApp>> initApp(http::Router& router,
                                                          const base::LookupEnvFunc& lookup) {
  auto app = NewAWSProvisioningApp(lookup);
  if (base::Error err = app->RegisterRoutes(router)) return base::Fail(err);
  return app;
}

}  // namespace app::application
