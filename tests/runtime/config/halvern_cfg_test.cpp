/*
 * Checks how typed settings are read from a map of configuration strings: which missing, empty or
 * malformed values give a default, which give an error, and with what text. Several tests run a
 * table and build a fresh ConfigMap per row, leaving the key out when the row's optional is empty,
 * so that absence and the empty string are tested apart. The later tests cover the proxy key hash
 * with its logged warnings, the comparison of two configurations, and carrying one in a context.
 */
#include "runtime/config/halvern_cfg.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "runtime/log/logger.h"
#include "testing/fake_env.h"

namespace runtime::config {
namespace {

using testing_support::EnvOf;

std::string ErrorText(const base::Error& err) { return err.Message(); }

// Get returns an empty string both for a key stored empty and for an absent one, so code that must
// tell them apart has to look in Config(). A default-constructed HalvernCfg reads as an empty map.
TEST(HalvernCfg, GetAndConfig) {
  HalvernCfg cfg({{"present", "v"}, {"empty", ""}});
  EXPECT_EQ(cfg.Get("present"), "v");
  EXPECT_EQ(cfg.Get("empty"), "");
  EXPECT_EQ(cfg.Get("missing"), "");
  EXPECT_EQ(cfg.Config().size(), 2u);
  EXPECT_EQ(HalvernCfg().Get("anything"), "");
  EXPECT_TRUE(HalvernCfg().Config().empty());
}

// Unlike FeatureTogglesFromEnvironment, a missing or empty value here enables nothing, not even
// the empty name. "a,,b" does enable it, because the text between the two commas is an empty
// piece.
TEST(HalvernCfg, FeatureToggles) {
  struct Case {
    const char* name;
    ConfigMap config;
    std::vector<std::string> enabled, disabled;
  } cases[] = {
      {"missing", {}, {}, {"", "a"}},
      {"empty", {{"HV_INSTANCE_FEATURE_TOGGLES_ENABLE", ""}}, {}, {"", "a"}},
      {"two commas in a row enable the empty name",
       {{"HV_INSTANCE_FEATURE_TOGGLES_ENABLE", "a,,b"}},
       {"a", "b", ""},
       {"a,,b"}},
      {"no trimming", {{"HV_INSTANCE_FEATURE_TOGGLES_ENABLE", "a, b"}}, {"a", " b"}, {"b"}},
  };
  for (const auto& c : cases) {
    auto toggles = HalvernCfg(c.config).FeatureToggles();
    for (const auto& n : c.enabled) EXPECT_TRUE(toggles.IsEnabled(n)) << c.name << ": " << n;
    for (const auto& n : c.disabled) EXPECT_FALSE(toggles.IsEnabled(n)) << c.name << ": " << n;
  }
}

// AppURL and PluginAppClientSecret share one rule: the key when present (even
// empty), else the environment variable when set and not empty.
TEST(HalvernCfg, ConfigValueWithEnvironmentFallback) {
  struct Case {
    const char* name;
    std::optional<std::string> in_config, in_env;
    std::optional<std::string> want;  // nullopt: the error
  } cases[] = {
      {"from config", "cfg", "env", "cfg"},
      {"present but empty wins over the environment", "", "env", ""},
      {"missing, from environment", std::nullopt, "env", "env"},
      {"missing, environment empty", std::nullopt, "", std::nullopt},
      {"missing everywhere", std::nullopt, std::nullopt, std::nullopt},
  };
  // Pairs a key with the method that reads it and the error expected, so both settings run through
  // the same rows. The lambdas give the two methods one common signature.
  struct Op {
    std::string key;
    std::function<base::Result<std::string>(const HalvernCfg&, const base::LookupEnvFunc&)> read;
    std::string error;
  } ops[] = {
      {"HV_APP_URL", [](const HalvernCfg& c, const base::LookupEnvFunc& e) { return c.AppURL(e); },
       "app URL not set in config. A more recent version of Halvern may be required"},
      {"HV_PLUGIN_APP_CLIENT_SECRET",
       [](const HalvernCfg& c, const base::LookupEnvFunc& e) { return c.PluginAppClientSecret(e); },
       "PluginAppClientSecret not set in config"},
  };
  for (const auto& op : ops) {
    for (const auto& c : cases) {
      ConfigMap config;
      // An empty optional leaves the key out altogether. Storing "" instead would turn a missing
      // row into the present but empty one, which wins over the environment.
      if (c.in_config) config[op.key] = *c.in_config;
      std::map<std::string, std::string> env;
      if (c.in_env) env[op.key] = *c.in_env;
      auto got = op.read(HalvernCfg(config), EnvOf(env));
      if (c.want) {
        ASSERT_TRUE(got.has_value()) << op.key << ": " << c.name;
        EXPECT_EQ(*got, *c.want) << op.key << ": " << c.name;
      } else {
        ASSERT_FALSE(got.has_value()) << op.key << ": " << c.name;
        EXPECT_EQ(ErrorText(got.error()), op.error);
      }
    }
  }
}

// The whole text must be a decimal int64_t with an optional sign, so spaces, a fraction, an
// underscore or a lone "-" are refused. 9223372036854775807 is the largest value accepted, and one
// more gives the same error as "abc". A missing key has a message of its own.
TEST(HalvernCfg, ConcurrentQueryCount) {
  struct Case {
    std::optional<std::string> value;
    std::optional<int64_t> want;
    std::string error;
  } cases[] = {
      {"5", 5, ""},
      {"-3", -3, ""},
      {"+4", 4, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {std::nullopt, std::nullopt, "ConcurrentQueryCount not set in config"},
      {"", std::nullopt, "ConcurrentQueryCount cannot be converted to integer"},
      {"abc", std::nullopt, "ConcurrentQueryCount cannot be converted to integer"},
      {"1.5", std::nullopt, "ConcurrentQueryCount cannot be converted to integer"},
      {" 5", std::nullopt, "ConcurrentQueryCount cannot be converted to integer"},
      {"5 ", std::nullopt, "ConcurrentQueryCount cannot be converted to integer"},
      {"-", std::nullopt, "ConcurrentQueryCount cannot be converted to integer"},
      {"1_000", std::nullopt, "ConcurrentQueryCount cannot be converted to integer"},
      {"9223372036854775808", std::nullopt, "ConcurrentQueryCount cannot be converted to integer"},
  };
  for (const auto& c : cases) {
    ConfigMap config;
    if (c.value) config["HV_CONCURRENT_QUERY_COUNT"] = *c.value;
    auto got = HalvernCfg(config).ConcurrentQueryCount();
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.value.value_or("<missing>");
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.value.value_or("<missing>");
      EXPECT_EQ(ErrorText(got.error()), c.error);
    }
  }
}

// A key present with an empty text is a value here, while a missing key is an error.
TEST(HalvernCfg, UserFacingDefaultError) {
  auto got = HalvernCfg({{"HV_USER_FACING_DEFAULT_ERROR", "try again"}}).UserFacingDefaultError();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "try again");
  auto empty = HalvernCfg({{"HV_USER_FACING_DEFAULT_ERROR", ""}}).UserFacingDefaultError();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  auto missing = HalvernCfg().UserFacingDefaultError();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrorText(missing.error()), "UserFacingDefaultError not set in config");
}

// ResponseLimit returns a plain number and no error: a value that is missing, malformed or beyond
// int64_t reads as 0. Negative numbers pass through, as -1 shows. "10MB" gives 0 and not 10, since
// trailing text spoils the whole number.
TEST(HalvernCfg, ResponseLimit) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  } cases[] = {
      {"1048576", 1048576},
      {"-1", -1},
      {std::nullopt, 0},
      {"", 0},
      {"lots", 0},
      {"10MB", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
  };
  for (const auto& c : cases) {
    ConfigMap config;
    if (c.value) config["HV_RESPONSE_LIMIT"] = *c.value;
    EXPECT_EQ(HalvernCfg(config).ResponseLimit(), c.want) << c.value.value_or("<missing>");
  }
}

TEST(HalvernCfg, SQL) {
  // The baseline is complete and valid, so each case below fails through its own edits alone. Its
  // values also show that a negative number and a leading "+" are accepted, and that the row limit
  // may exceed 32 bits.
  const ConfigMap valid = {
      {"HV_SQL_MAX_OPEN_CONNS_DEFAULT", "100"},
      {"HV_SQL_MAX_IDLE_CONNS_DEFAULT", "-2"},
      {"HV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "+14400"},
      {"HV_SQL_ROW_LIMIT", "1000000000000"},
  };
  auto sql = HalvernCfg(valid).SQL();
  ASSERT_TRUE(sql.has_value()) << ErrorText(sql.error());
  EXPECT_EQ(sql->DefaultMaxOpenConns, 100);
  EXPECT_EQ(sql->DefaultMaxIdleConns, -2);
  EXPECT_EQ(sql->DefaultMaxConnLifetimeSeconds, 14400);
  EXPECT_EQ(sql->RowLimit, 1000000000000);

  // Two rows break two settings at once to pin which error is reported: a missing idle value comes
  // ahead of a missing row limit, and an invalid open value ahead of a missing idle one. The
  // settings are thus judged one after another, without a first pass that looks for missing keys.
  struct Case {
    const char* name;
    std::vector<std::string> remove;
    std::map<std::string, std::string> set;
    // Compared in full. The row limit words an invalid value differently from the other three: "in
    // config is not" against "config value is not".
    std::string error;
  } cases[] = {
      {"open missing",
       {"HV_SQL_MAX_OPEN_CONNS_DEFAULT"},
       {},
       "SQLDatasourceMaxOpenConnsDefault not set in config"},
      {"open invalid",
       {},
       {{"HV_SQL_MAX_OPEN_CONNS_DEFAULT", "many"}},
       "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"},
      {"idle missing is found before row limit missing",
       {"HV_SQL_MAX_IDLE_CONNS_DEFAULT", "HV_SQL_ROW_LIMIT"},
       {},
       "SQLDatasourceMaxIdleConnsDefault not set in config"},
      {"idle invalid",
       {},
       {{"HV_SQL_MAX_IDLE_CONNS_DEFAULT", "1.0"}},
       "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer"},
      {"lifetime missing",
       {"HV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT"},
       {},
       "SQLDatasourceMaxConnLifetimeDefault not set in config"},
      {"lifetime invalid",
       {},
       {{"HV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "4h"}},
       "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer"},
      {"row limit missing", {"HV_SQL_ROW_LIMIT"}, {}, "RowLimit not set in config"},
      {"row limit invalid",
       {},
       {{"HV_SQL_ROW_LIMIT", ""}},
       "RowLimit in config is not a valid integer"},
      {"invalid open before missing idle",
       {"HV_SQL_MAX_IDLE_CONNS_DEFAULT"},
       {{"HV_SQL_MAX_OPEN_CONNS_DEFAULT", "x"}},
       "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"},
  };
  for (const auto& c : cases) {
    ConfigMap config = valid;
    // Removal runs before the overrides, so a key listed in both would end up set.
    for (const auto& k : c.remove) config.erase(k);
    for (const auto& [k, v] : c.set) config[k] = v;
    auto got = HalvernCfg(config).SQL();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(ErrorText(got.error()), c.error) << c.name;
  }
}

// Success with a null ClientCfg means that the proxy is off. The switch is compared exactly:
// "TRUE", "1" and "true " leave it off, although the allow-insecure flag takes the first two as
// true.
TEST(HalvernCfg, ProxyDisabledUnlessExactlyTrue) {
  for (std::optional<std::string> enabled :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("TRUE"), std::optional<std::string>("True"),
        std::optional<std::string>("1"), std::optional<std::string>("true ")}) {
    ConfigMap config = {{"HV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "proxy:1080"},
                        // Not even read while the proxy is off.
                        {"HV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "maybe"}};
    if (enabled) config["HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED"] = *enabled;
    auto got = HalvernCfg(config).Proxy();
    ASSERT_TRUE(got.has_value()) << enabled.value_or("<missing>");
    EXPECT_EQ(got->ClientCfg, nullptr) << enabled.value_or("<missing>");
  }
}

TEST(HalvernCfg, ProxyClientSettings) {
  auto got = HalvernCfg({
                            {"HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                            {"HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", "/c.pem"},
                            {"HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", "/k.pem"},
                            {"HV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", "/a.pem  /b.pem"},
                            {"HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL", "CERT"},
                            {"HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", "KEY"},
                            {"HV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS", "CA1,CA2 ,"},
                            {"HV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "proxy:1080"},
                            {"HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.local"},
                            {"HV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "T"},
                        })
                 .Proxy();
  ASSERT_TRUE(got.has_value()) << ErrorText(got.error());
  // ASSERT leaves the test on a null pointer, which the comparison below would dereference.
  ASSERT_NE(got->ClientCfg, nullptr);
  ClientCfg want;
  want.ClientCert = "/c.pem";
  want.ClientKey = "/k.pem";
  want.RootCAs = {"/a.pem", "", "/b.pem"};  // every single space splits
  want.ClientCertVal = "CERT";
  want.ClientKeyVal = "KEY";
  // Commas split without trimming: "CA1,CA2 ," gives "CA1", then "CA2 " with its space, then an
  // empty last piece.
  want.RootCAsVals = {"CA1", "CA2 ", ""};
  want.ProxyAddress = "proxy:1080";
  want.ServerName = "proxy.local";
  want.AllowInsecure = true;
  EXPECT_EQ(*got->ClientCfg, want);

  // Only the switch set: the lists differ in how they read an empty text.
  auto bare = HalvernCfg({{"HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"}}).Proxy();
  ASSERT_TRUE(bare.has_value());
  ASSERT_NE(bare->ClientCfg, nullptr);
  // The space-separated list turns an empty text into one empty entry, the comma-separated one
  // into no entries, so a loop over RootCAs must expect an empty path.
  EXPECT_EQ(bare->ClientCfg->RootCAs, std::vector<std::string>{""});
  EXPECT_TRUE(bare->ClientCfg->RootCAsVals.empty());
  EXPECT_FALSE(bare->ClientCfg->AllowInsecure);
}

// The empty text counts as false, but other unknown spellings are errors, among them mixed case
// such as "tRuE", a leading space and the number 2. Such a value fails the whole Proxy() call and
// does not fall back to false, so the settings that came with it are not returned either.
TEST(HalvernCfg, ProxyAllowInsecureSpellings) {
  struct Case {
    std::string value;
    std::optional<bool> want;  // nullopt: the parse error
  } cases[] = {
      {"", false},
      {"1", true},
      {"t", true},
      {"T", true},
      {"TRUE", true},
      {"true", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"FALSE", false},
      {"false", false},
      {"False", false},
      {"yes", std::nullopt},
      {"tRuE", std::nullopt},
      {" true", std::nullopt},
      {"2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = HalvernCfg({{"HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                           {"HV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", c.value}})
                   .Proxy();
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.value;
      EXPECT_EQ(got->ClientCfg->AllowInsecure, *c.want) << c.value;
    } else {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_TRUE(base::HasPrefix(
          ErrorText(got.error()),
          "parsing HV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE, value must be a boolean: "))
          << ErrorText(got.error());
      // base::Is must still find ErrInvalidBoolean() behind the added prefix, so that callers can
      // recognise the error without comparing texts.
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidBoolean())) << c.value;
    }
  }
}

// Captures what the runtime's default logger writes while it lives.
class DefaultLogCapture {
 public:
  // A memfd lives in memory, so the capture leaves no file on disk.
  DefaultLogCapture() : fd_(memfd_create("log", MFD_CLOEXEC)) {
    log::JsonLoggerOptions options;
    options.fd = fd_;
    // The swap returns the logger that was in place, which the destructor puts back. The default
    // logger is shared by the process, so nested captures must end in reverse order.
    previous_ = log::SetDefaultLogger(log::NewJsonLogger(std::move(options)));
  }
  ~DefaultLogCapture() {
    // Restoring comes first: if the descriptor were closed while the capturing logger was still
    // the default, a line logged in between would go to a closed descriptor.
    log::SetDefaultLogger(previous_);
    ::close(fd_);
  }
  // The (level, message, number of keys) of every line so far.
  std::vector<std::tuple<std::string, std::string, size_t>> Lines() const {
    std::string text;
    char buf[4096];
    off_t off = 0;
    // pread takes its own offset and leaves the file position, which the logger's writes advance,
    // alone. Each call therefore reads from the start, where a plain read would begin after the
    // last line written.
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, off)) > 0; off += n) text.append(buf, n);
    std::vector<std::tuple<std::string, std::string, size_t>> lines;
    for (const auto& line : base::Split(text, '\n')) {
      // Split yields an empty piece after the final line feed, which would not parse as JSON.
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line);
      // The key count reveals extra fields: a bare line has 3 keys, for level, message and
      // timestamp.
      lines.emplace_back(j["@level"], j["@message"], j.size());
    }
    return lines;
  }

 private:
  int fd_;
  std::shared_ptr<log::Logger> previous_;
};

// Builds a text of one PEM block. The body goes in as given, so a case can pass bad base64 or a
// body with line breaks.
std::string Pem(std::string_view type, std::string_view base64_body) {
  return "-----BEGIN " + std::string(type) + "-----\n" + std::string(base64_body) + "\n-----END " +
         std::string(type) + "-----\n";
}

// The result is the base64 form of the key's last three decoded bytes; three bytes fill four
// characters exactly, so no padding appears. A key of two bytes, as in "AQI=", is too short.
// Unusable contents give an empty result and one warning, while a missing or empty key gives the
// empty result silently.
TEST(HalvernCfg, ProxyHash) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::string want;
    std::string warning;  // empty: nothing logged
  } cases[] = {
      {"missing", std::nullopt, "", ""},
      {"empty", "", "", ""},
      // Bytes 01..06: the last three, 04 05 06, are "BAUG".
      {"private key", Pem("PRIVATE KEY", "AQIDBAUG"), "BAUG", ""},
      {"private key after other text", "issued by ops\n" + Pem("PRIVATE KEY", "AQID\nBAUG"), "BAUG",
       ""},
      {"exactly three bytes", Pem("PRIVATE KEY", "/+8A"), "/+8A", ""},
      {"not PEM", "just some text", "", "ProxyHash(): key contents are not PEM-encoded"},
      {"bad base64", Pem("PRIVATE KEY", "AQID*AUG"), "",
       "ProxyHash(): key contents are not PEM-encoded"},
      {"elliptic-curve key", Pem("EC PRIVATE KEY", "AQIDBAUG"), "",
       "ProxyHash(): key contents are not PEM-encoded private key"},
      {"encrypted key", Pem("ENCRYPTED PRIVATE KEY", "AQIDBAUG"), "",
       "ProxyHash(): key contents are not PEM-encoded private key"},
      {"too short", Pem("PRIVATE KEY", "AQI="), "", "ProxyHash(): key contents too short"},
  };
  for (const auto& c : cases) {
    ConfigMap config;
    if (c.key) config["HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL"] = *c.key;
    // Made inside the loop so that each case starts with an empty log, and before the call whose
    // warning it must catch.
    DefaultLogCapture capture;
    EXPECT_EQ(HalvernCfg(config).ProxyHash(), c.want) << c.name;
    // No flush is needed, because off a fiber the logger has written its line by the time the call
    // returns.
    auto lines = capture.Lines();
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      // Fixed keys only: no extra fields.
      EXPECT_EQ(lines[0], std::make_tuple(std::string("warn"), c.warning, size_t{3})) << c.name;
    }
  }
  // The free function accepts null and treats it like a configuration without a key.
  EXPECT_EQ(ProxyHash(nullptr), "");
}

// Diff lists the keys whose value or presence differs. Between a and b these are k1 ("v1" against
// "other"), k2 (missing in b) and k3 (missing in a, though its value in b is empty).
TEST(HalvernCfg, EqualAndDiff) {
  const HalvernCfg no_map;
  const HalvernCfg empty_map{ConfigMap{}};
  const HalvernCfg a({{"k1", "v1"}, {"k2", "v2"}});
  const HalvernCfg a_again({{"k2", "v2"}, {"k1", "v1"}});
  const HalvernCfg b({{"k1", "other"}, {"k3", ""}});
  const HalvernCfg a_with_empty({{"k1", "v1"}, {"k2", "v2"}, {"k3", ""}});
  struct Case {
    const char* name;
    // Null is a valid argument to the free functions. Against null, Diff lists every key of the
    // other side.
    const HalvernCfg *x, *y;
    bool equal;
    std::vector<std::string> diff;
  } cases[] = {
      {"both none", nullptr, nullptr, true, {}},
      {"this none", nullptr, &a, false, {"k1", "k2"}},
      {"other none", &a, nullptr, false, {"k1", "k2"}},
      {"no map and empty map", &no_map, &empty_map, true, {}},
      {"same pairs", &a, &a_again, true, {}},
      {"value and presence differ", &a, &b, false, {"k1", "k2", "k3"}},
      // A key present with the empty string is not the same as a missing key.
      {"extra empty value", &a, &a_with_empty, false, {"k3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Equal(c.x, c.y), c.equal) << c.name;
    // Swapping the arguments must not change the answer.
    EXPECT_EQ(Equal(c.y, c.x), c.equal) << c.name;
    auto diff = Diff(c.x, c.y);
    // Sorted so that the comparison does not depend on the order in which Diff returns the keys.
    std::sort(diff.begin(), diff.end());
    EXPECT_EQ(diff, c.diff) << c.name;
    // The member forms need an object to be called on, so rows with a null x exercise the free
    // functions alone.
    if (c.x) {
      EXPECT_EQ(c.x->Equal(c.y), c.equal) << c.name;
      auto member_diff = c.x->Diff(c.y);
      std::sort(member_diff.begin(), member_diff.end());
      EXPECT_EQ(member_diff, c.diff) << c.name;
    }
  }
  // A none record is unequal even to an empty one.
  EXPECT_FALSE(Equal(nullptr, &empty_map));
}

// HalvernConfigFromContext gives a usable, empty configuration when the context holds none or
// holds null, so its callers need no null check for these cases.
TEST(HalvernCfg, Context) {
  auto from_empty = HalvernConfigFromContext(base::Context::Background());
  ASSERT_NE(from_empty, nullptr);
  EXPECT_TRUE(from_empty->Config().empty());

  auto cfg = NewHalvernCfg({{"HV_APP_URL", "http://host:3000"}});
  auto ctx = WithHalvernConfig(base::Context::Background(), cfg);
  // The context hands back the same pointer and not a copy.
  EXPECT_EQ(HalvernConfigFromContext(ctx), cfg);
  auto [child, cancel] = base::WithCancel(ctx);
  EXPECT_EQ(HalvernConfigFromContext(child)->Get("HV_APP_URL"), "http://host:3000");
  cancel();

  // A null stored later hides the configuration that ctx already holds: the result is empty and
  // does not fall back to the outer one.
  auto none = HalvernConfigFromContext(WithHalvernConfig(ctx, nullptr));
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->Config().empty());
}

}  // namespace
}  // namespace runtime::config
