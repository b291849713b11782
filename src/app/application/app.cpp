/*
 * Serves the resource API over HTTP from one constant route table, which drives both registration
 * and the answer to which calls may run on the receiving thread. A handler takes the variables the
 * router captured, asks the facade, and writes JSON or an error text with its status. Start-up
 * runs in a fixed order: settings, clients, facade, the shared app object, then its routes, since
 * registration needs the app to be owned by a shared_ptr already.
 */
#include "app/application/app.h"

#include <algorithm>
#include <span>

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
  // A captured but empty value comes back as an empty string, not nullopt. ResourcesHandler treats
  // the two alike for accounts but refuses a request whose regions are missing.
  auto it = r.vars.find(name);
  if (it == r.vars.end()) return std::nullopt;
  return it->second;
}

using Handler = void (AWSProvisioningApp::*)(http::ResponseWriter&, http::Request&) const;

// A query key and the template its "key=value" must match in full.
struct QueryPattern {
  const char* key;
  const char* value;
};

struct Route {
  const char* path;
  // Views one of the constexpr arrays below, which last as long as the program; left out, the
  // route has no query patterns.
  std::span<const QueryPattern> queries;
  Handler handler;
  // The handler answers from what the process holds, without AWS, so the
  // runtime may run the call on the thread that received it. Only a route
  // with a fixed path can say so: a call's path is compared with it as is.
  bool answers_without_waiting = false;
};

constexpr QueryPattern kRegionsQueries[] = {{"service", "{service:[a-z]+}"}};
// The plus asks for at least one character of regions, while the star lets accounts be empty:
// regions=us-east-1&accounts= fits both.
constexpr QueryPattern kResourcesQueries[] = {{"regions", "{regions:[a-z0-9,\\-,\\,]+}"},
                                              {"accounts", "{accounts:[0-9,\\,]*}"}};

// The routes of the resource API, all GET, in registration order.
constexpr Route kRoutes[] = {
    {.path = "/accounts", .handler = &AWSProvisioningApp::AccountsHandler},
    {.path = "/config",
     .handler = &AWSProvisioningApp::ConfigHandler,
     .answers_without_waiting = true},
    {.path = "/regions",
     .queries = kRegionsQueries,
     .handler = &AWSProvisioningApp::RegionsHandler,
     .answers_without_waiting = true},
    {.path = "/services",
     .handler = &AWSProvisioningApp::ServicesHandler,
     .answers_without_waiting = true},
    {.path = "/services/{service:[a-z]+}/resources",
     .queries = kResourcesQueries,
     .handler = &AWSProvisioningApp::ResourcesHandler},
};

}  // namespace

// Handlers use the facade and the logger without a null check, so both must be set. A failed AWS
// start is expressed inside the facade, not by a null one.
AWSProvisioningApp::AWSProvisioningApp(std::shared_ptr<runtime::log::Logger> logger,
                                       std::unique_ptr<api::AwsAPIInstance> aws_api, awsConfig cfg)
    : logger(std::move(logger)), awsAPI(std::move(aws_api)), awsCfg(std::move(cfg)) {}

void AWSProvisioningApp::writeResponse(http::ResponseWriter& w, std::string_view json) const {
  // Our JSON writer cannot fail, so there is no encoding error to report.
  w.header().Set("Content-Type", "application/json");
  auto written = w.Write(json);
  // Part of the response may already be on its way, so a failed write is only logged and no other
  // status is tried.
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
    // The facade has already logged this failure; going through writeError would log it a second
    // time.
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
  // Built on the first request and kept for the life of the process; C++ makes this initialization
  // happen once even when requests arrive together.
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
  // Without the empty test, an empty value would be split into one empty account ID instead of
  // leaving the list empty, while "1,,2" does keep its empty middle item.
  if (accounts_var && !accounts_var->empty()) accounts = base::Split(*accounts_var, ',');

  auto res = awsAPI->GetResources(r.context, *service, regions, accounts);
  if (!res) {
    http::Error(w, res.error().Message(), 500);
    return;
  }
  writeResponse(w, models::ToJson(*res));
}

bool AWSProvisioningApp::AnswersWithoutWaiting(std::string_view, std::string_view path) const {
  // In this mode the answer is true for whatever path is given, even one that no route has.
  if (awsCfg.DevMode) return true;
  // The host sends the path with or without its leading slash.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Dropping the first character of each template relies on every path in the table starting with
  // a slash. "/config" and "config" both compare as "config", but "config/" matches nothing.
  return std::ranges::any_of(kRoutes, [path](const Route& route) {
    return route.answers_without_waiting && std::string_view(route.path).substr(1) == path;
  });
}

// Stops at the first route the router refuses; those registered before it are not taken back.
base::Error AWSProvisioningApp::RegisterRoutes(http::Router& router) const {
  for (const auto& route : kRoutes) {
    http::RouteSpec spec{.path_template = route.path, .methods = {"GET"}};
    for (const auto& query : route.queries) spec.queries.emplace_back(query.key, query.value);
    Handler handler = route.handler;
    // Each registered closure holds a shared reference, so the app outlives its caller's pointer
    // while the router keeps the handler. On an object not owned by a shared_ptr, shared_from_this
    // throws std::bad_weak_ptr.
    base::Error err = router.Handle(
        std::move(spec),
        [self = shared_from_this(), handler](http::ResponseWriter& w, http::Request& r) {
          (self.get()->*handler)(w, r);
        });
    if (err) return err;
  }
  return base::Error();
}

// The clients are built from `cfg` and `logger` before either is moved into the app. A failed AWS
// start does not stop this: its cause travels in `clients.unavailable` and appears in later
// answers.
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
  // Only a routing error fails start-up.
  if (base::Error err = app->RegisterRoutes(router)) return base::Fail(err);
  return app;
}

}  // namespace app::application
