#include "app/application/aws_setup.h"

#include <memory>
#include <utility>

#include "app/application/aws_clients.h"
#include "app/client/aws/accounts_client.h"
#include "app/client/aws/regions_client.h"
#include "app/client/aws/resources_client.h"

namespace app::application {

namespace {

// What the AWS client reports, written with the app's logger. As a call
// observer (installed only when debug lines get through): one debug line per
// AWS exchange, and one when the default credentials chain first settles on
// a provider. As a warning observer (installed at every level): what the
// user has to do, such as sign in again. Nothing it writes is secret: the
// client hands over no key, token, signature or error message of AWS.
class AWSClientLogger : public platform::aws::CallObserver, public platform::aws::WarningObserver {
 public:
  explicit AWSClientLogger(std::shared_ptr<runtime::log::Logger> logger)
      : logger_(std::move(logger)) {}

  void OnAttempt(const platform::aws::AttemptRecord& a) override {
    logger_->Debug("AWS call", {"service", a.service, "operation", a.operation, "region", a.region,
                                "status", a.status, "outcome", a.outcome, "attempt", a.attempt,
                                "duration", a.duration, "requestId", a.request_id});
  }

  void OnDefaultCredentials(std::string_view source, std::string_view region,
                            std::string_view profile) override {
    logger_->Debug("AWS credentials resolved",
                   {"source", source, "region", region, "profile", profile});
  }

  void OnTokenCacheWriteFailed(std::string_view session, std::string_view cache_file,
                               std::string_view error) override {
    logger_->Warn("cannot write the renewed SSO token back to the token cache",
                  {"session", session, "file", cache_file, "error", error});
  }

 private:
  std::shared_ptr<runtime::log::Logger> logger_;
};

bool DebugEnabled(const runtime::log::Logger& logger) {
  runtime::log::Level level = logger.level();
  return level != runtime::log::Level::kNoLevel && level <= runtime::log::Level::kDebug;
}

}  // namespace

ResourceClients newAWSClients(runtime::log::Logger& logger, const awsConfig& config,
                              const platform::aws::LoadOptions& load_options) {
  platform::aws::LoadOptions options = load_options;
  auto client_logger = std::make_shared<AWSClientLogger>(logger.With({}));
  // Below debug the client gets no call observer at all, so its calls pay
  // nothing.
  if (!options.Observer && DebugEnabled(logger)) options.Observer = client_logger;
  if (!options.Warnings) options.Warnings = client_logger;
  auto loaded = platform::aws::LoadDefaultConfig(options);
  if (!loaded) {
    // Start-up goes on: the endpoints that need AWS then say why they cannot.
    logger.Error("cannot initialize AWS SDK", {"error", loaded.error()});
    return ResourceClients{.unavailable = loaded.error()};
  }
  auto defaults = std::make_shared<const platform::aws::Config>(std::move(*loaded));

  auto org = newOrganizationsClient(*defaults);
  auto accounts = std::make_unique<client::aws::AccountsClient>(config.OrganizationalUnits, org);
  auto resources = std::make_unique<client::aws::ResourcesClient>(newAPIBuilders(defaults, config));
  return ResourceClients{
      .regions = std::make_unique<client::aws::RegionsClient>(),
      .accounts = std::move(accounts),
      .resources = std::move(resources),
      .unavailable = base::Error(),
  };
}

}  // namespace app::application
