// The process entry of the plugin: sets up profiling, builds the app behind
// the router and the resource-call adapter, and hands it to the runtime.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/application/app.h"
#include "platform/aws/metrics.h"
#include "platform/http/router.h"
#include "platform/metrics/registry.h"
#include "runtime/backend/grpcplugin/handshake/tls_library.h"
#include "runtime/backend/resource/httpadapter/http_resource_handler.h"
#include "runtime/backend/serve.h"
#include "runtime/log/logger.h"
#include "runtime/profiling/profiler.h"

namespace {

constexpr char kPluginID[] = "nimbrel-app";

[[noreturn]] void Exit(int status) {
  // Log lines of fibers may still be queued.
  (void)runtime::log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Calls may still be finishing on their own threads; nothing they hold
  // needs tearing down, so the process ends without running destructors.
  std::_Exit(status);
}

// A wide discovery holds a connection per AWS request in flight; the soft
// limit on descriptors (often 1024) is raised to the hard one, as the host
// and most network services do.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The AWS client's families are gathered with the runtime's: registered
// before anything can call AWS, they show up once calls have been made.
void RegisterAwsMetrics() {
  for (const auto& collector : platform::aws::ProcessClientMetrics().Collectors()) {
    // Fails only on a name clash, which would be a programming error; the
    // calls are then still counted, just not gathered.
    (void)platform::metrics::DefaultRegistry().Register(collector);
  }
}

// The process holds the mutual TLS key, AWS credentials and the proxy's
// client key: none of it may land in a core file, and a non-dumpable process
// cannot be attached to by other processes of the same user either.
void ForbidCoreDumps() {
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  rlimit none{0, 0};
  (void)setrlimit(RLIMIT_CORE, &none);
}

}  // namespace

int main() {
  // Before any library can initialise OpenSSL with the host's configuration.
  if (!runtime::backend::grpcplugin::handshake::InitTLSLibraryWithoutConfig()) {
    std::fputs("cannot initialise OpenSSL\n", stderr);
    return 1;
  }
  ForbidCoreDumps();
  RaiseDescriptorLimit();
  runtime::profiling::setupProfiler(kPluginID);

  auto logger = runtime::log::New();
  logger->Info("Setting up plugin resources...");

  RegisterAwsMetrics();
  auto router = std::make_shared<platform::http::Router>();
  auto adapter = runtime::backend::resource::httpadapter::New(router);

  auto app = app::application::initApp(*router);
  if (!app) {
    logger->Error(app.error().Message());
    Exit(1);
  }

  runtime::backend::ServeOpts opts;
  opts.CallResourceHandler = adapter;
  opts.CallResourceWithoutWaiting = [app = *app](std::string_view method, std::string_view path) {
    return app->AnswersWithoutWaiting(method, path);
  };
  if (base::Error err = runtime::backend::Serve(opts)) {
    logger->Error(err.Message());
    Exit(1);
  }
  Exit(0);
}
