// Wall time of one "prometheus" resources request over 36 regions and N member
// accounts (two workspaces each), against the fake AWS server answering every
// call after 100 ms. Each fetcher call in a member account needs three calls
// one after another (AssumeRole, ListWorkspaces, DescribeWorkspace), so the
// critical path is 300 ms; "ratio" is the wall time over it. "peak_rss_MiB" is
// the process's peak resident memory so far (run the smaller case first).
// "client_cpu_s" and "server_cpu_s" are the CPU seconds per request of this
// process and of the fake server: on a small machine the fake's signature
// checks, not the fan-out, set the pace.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/application/aws_setup.h"
#include "app/client/aws/region_table.h"
#include "runtime/log/logger.h"
#include "testing/fakeaws_server.h"

namespace {

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

constexpr double kCriticalPathSeconds = 0.3;

testing_support::FakeAwsServer& Server() {
  static testing_support::FakeAwsServer server(
      NIMBREL_SOURCE_DIR, NIMBREL_SOURCE_DIR "/tests/fakeaws/scenarios/benchmark.json");
  return server;
}

std::vector<std::string> Regions36() {
  std::vector<std::string> out;
  for (const auto& r : app::client::aws::Regions().at("prometheus")) out.push_back(r.ID);
  // The table may list fewer: fill up with made-up codes the fake serves alike.
  for (int i = 0; out.size() < 36; ++i) out.push_back("xx-bench-" + std::to_string(i));
  out.resize(36);
  return out;
}

void BM_PrometheusFanOut(benchmark::State& state) {
  const int accounts = static_cast<int>(state.range(0));
  auto& server = Server();
  if (server.url().empty()) {
    state.SkipWithError("the fake AWS server did not start");
    return;
  }
  std::map<std::string, std::string> env = {
      {"AWS_ENDPOINT_URL", server.url()},
      {"AWS_ACCESS_KEY_ID", "AKIAFAKEBENCH000001"},
      {"AWS_SECRET_ACCESS_KEY", "fake/bench/secret/key/000000000000000000"},
      {"AWS_REGION", "us-east-1"},
      {"AWS_CONFIG_FILE", "/nonexistent/config"},
      {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"},
      {"AWS_EC2_METADATA_DISABLED", "true"},
  };
  app::application::awsConfig settings;
  settings.OrganizationalUnits = {"ou-b3n4-aaaaaaaa"};
  settings.OrgRoleName = "BenchRole";
  settings.WorkspaceAccountID = "500000000000";
  settings.SingleAccount = false;
  auto logger = runtime::log::New();
  auto clients = app::application::newAWSClients(
      *logger, settings, {.Env = [env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
      }});
  std::vector<std::string> account_ids;
  for (int i = 1; i <= accounts; ++i) {
    account_ids.push_back((i < 10 ? "50000000000" : "5000000000") + std::to_string(i));
  }
  const auto regions = Regions36();

  double total_seconds = 0;
  const double self_cpu_start = SelfCpuSeconds();
  const double server_cpu_start = ProcessCpuSeconds(server.pid());
  size_t resources = 0, warnings = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = clients.resources->FetchResources(base::Context::Background(), "prometheus", regions,
                                               account_ids);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    total_seconds += s;
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    resources = r->Resources->size();
    warnings = r->Warnings->size();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Where the time goes: this process's CPU and the fake server's, per request.
  state.counters["client_cpu_s"] = (SelfCpuSeconds() - self_cpu_start) / state.iterations();
  state.counters["server_cpu_s"] =
      (ProcessCpuSeconds(server.pid()) - server_cpu_start) / state.iterations();
  state.counters["ratio"] = total_seconds / state.iterations() / kCriticalPathSeconds;
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["resources"] = static_cast<double>(resources);
  state.counters["warnings"] = static_cast<double>(warnings);
}

BENCHMARK(BM_PrometheusFanOut)
    ->Arg(5)
    ->Arg(20)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
