// The system's databases read from their files: which lines name a group, a
// user or a service, and what a missing file or name reads as.
#include "base/etc_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

constexpr std::string_view kGroupFile =
    "# comment:x:1:\n"
    "root:x:0:\n"
    "  wheel:x:10:root,admin\n"
    "+nis:x:20:\n"
    "-gone:x:21:\n"
    "short:x:30\n"
    "badgid:x:abc:\n"
    "sockets:x:4321:a:b:c\r\n"
    "dup:x:40:\n"
    "dup:x:41:\n"
    "last:x:50:";

TEST(EtcFiles, FindGroupIDMatchesLinesAsGoDoes) {
  struct Case {
    std::string_view name;
    std::optional<std::string> gid;
  } cases[] = {
      {"root", "0"},
      {"wheel", "10"},        // leading blanks are not part of the name
      {"sockets", "4321"},    // members may hold colons; a CR ends the line
      {"dup", "40"},          // the first line wins
      {"last", "50"},         // no final line feed
      {"nis", std::nullopt},  // NIS entries name nothing here
      {"+nis", std::nullopt},
      {"-gone", std::nullopt},
      {"short", std::nullopt},   // fewer than four fields
      {"badgid", std::nullopt},  // not a number
      {"# comment", std::nullopt},
      {"", std::nullopt},
      {"roo", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::FindGroupID(kGroupFile, c.name), c.gid) << c.name;
  }
}

TEST(EtcFiles, FindUserHome) {
  constexpr std::string_view kPasswd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "+nis:x:7:7::/nis:/bin/sh\n"
      "short:x:8:8::/short\n"
      "app:x:1000:1000:App,,,:/home/app:/bin/sh\n"
      "colon:x:1001:1001::/home/colon:/bin/sh:extra\n";
  EXPECT_EQ(base::FindUserHome(kPasswd, 0), "/root");
  EXPECT_EQ(base::FindUserHome(kPasswd, 1000), "/home/app");
  EXPECT_EQ(base::FindUserHome(kPasswd, 1001), "/home/colon");
  EXPECT_EQ(base::FindUserHome(kPasswd, 7), std::nullopt);
  EXPECT_EQ(base::FindUserHome(kPasswd, 8), std::nullopt);
  EXPECT_EQ(base::FindUserHome(kPasswd, 2000), std::nullopt);
}

TEST(EtcFiles, FindServicePort) {
  constexpr std::string_view kServices =
      "# Network services\n"
      "http\t\t80/tcp\t\twww\t\t# WorldWideWeb HTTP\n"
      "domain\t\t53/udp\n"
      "ssh 22/tcp\n"
      "odd\t\t99999/tcp\n"
      "broken\t\tnotaport/tcp\n"
      "pprof 6060/tcp pprof-alt\n";
  struct Case {
    std::string_view name, protocol;
    std::optional<int> port;
  } cases[] = {
      {"http", "tcp", 80},
      {"www", "tcp", 80},
      {"HTTP", "tcp", 80},
      {"pprof-alt", "tcp", 6060},
      {"domain", "tcp", std::nullopt},
      {"domain", "udp", 53},
      {"odd", "tcp", std::nullopt},
      {"broken", "tcp", std::nullopt},
      {"80/tcp", "tcp", std::nullopt},
      {"Network", "tcp", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::FindServicePort(kServices, c.name, c.protocol), c.port) << c.name;
  }
  // Without the file, the few services every system knows.
  EXPECT_EQ(base::LookupServicePort("https", "tcp", "/nonexistent/services"), 443);
  EXPECT_EQ(base::LookupServicePort("pprof", "tcp", "/nonexistent/services"), std::nullopt);
}

TEST(EtcFiles, LookupReadsTheFile) {
  auto dir =
      std::filesystem::temp_directory_path() / ("nimbrel-userdb-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "group").string();
  std::ofstream(path) << kGroupFile;
  EXPECT_EQ(base::LookupGroupID("wheel", path.c_str()).value_or("?"), "10");
  auto unknown = base::LookupGroupID("nobody-here", path.c_str());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "group: unknown group nobody-here");
  std::string missing = (dir / "missing").string();
  auto absent = base::LookupGroupID("wheel", missing.c_str());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(base::LookupUserHome(0, missing.c_str()), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
