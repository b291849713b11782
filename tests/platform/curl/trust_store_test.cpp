// Where the trust store is found: the variables first, then the bundle files
// of the distributions in their order, then the folders; and an error that
// says where it looked when there is none.
#include "platform/curl/trust_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testing/fake_env.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvOf;

// Each test works in a directory tree of its own under the system's temporary folder, with the
// process id in its name so that test processes running at once do not share it. Paths are passed
// as they stand on a real system, such as /etc/ssl/cert.pem, and are mapped below that root.
class TrustStoreTest : public ::testing::Test {
 protected:
  // Also called by hand between table cases, so it must leave an empty tree whatever was there
  // before. Removing a folder that does not exist is no error.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nimbrel-trust-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Root() const { return root_.string(); }
  // The path must begin with a slash, which substr(1) takes off. Joining an absolute path with the
  // / operator would discard root_, and the file would be written to the real /etc.
  void File(const std::string& path) {
    fs::create_directories((root_ / path.substr(1)).parent_path());
    std::ofstream(root_ / path.substr(1)) << "-----BEGIN CERTIFICATE-----\n";
  }
  // A folder with one certificate in it.
  void Folder(const std::string& path) {
    fs::create_directories(root_ / path.substr(1));
    std::ofstream(root_ / path.substr(1) / "0123abcd.0") << "-----BEGIN CERTIFICATE-----\n";
  }

  fs::path root_;
};

TEST_F(TrustStoreTest, FindsTheFirstPlaceThatExists) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::map<std::string, std::string> env;
    std::string want_file;                  // without the root
    std::vector<std::string> want_folders;  // without the root
  } cases[] = {
      {"Debian's bundle",
       {"/etc/ssl/certs/ca-certificates.crt"},
       {"/etc/ssl/certs"},
       {},
       "/etc/ssl/certs/ca-certificates.crt",
       {}},
      {"Fedora's bundle before openSUSE's",
       {"/etc/ssl/ca-bundle.pem", "/etc/pki/tls/certs/ca-bundle.crt"},
       {},
       {},
       "/etc/pki/tls/certs/ca-bundle.crt",
       {}},
      {"the extracted bundle of RHEL",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"},
       {},
       {},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
       {}},
      {"Alpine's own last", {"/etc/ssl/cert.pem"}, {}, {}, "/etc/ssl/cert.pem", {}},
      {"a folder without bundle", {}, {"/etc/pki/tls/certs"}, {}, "", {"/etc/pki/tls/certs"}},
      {"SSL_CERT_FILE wins",
       {"/etc/ssl/certs/ca-certificates.crt", "/opt/my.pem"},
       {},
       {{"SSL_CERT_FILE", "/opt/my.pem"}},
       "/opt/my.pem",
       {}},
      {"SSL_CERT_DIR adds its folders",
       {"/etc/ssl/certs/ca-certificates.crt"},
       {"/opt/a", "/opt/b"},
       {{"SSL_CERT_DIR", "/opt/a:/opt/missing:/opt/b"}},
       "/etc/ssl/certs/ca-certificates.crt",
       {"/opt/a", "/opt/b"}},
      {"a missing SSL_CERT_FILE is not replaced by the known files",
       {"/etc/ssl/certs/ca-certificates.crt"},
       {"/etc/ssl/certs"},
       {{"SSL_CERT_FILE", "/opt/missing.pem"}},
       "",
       {"/etc/ssl/certs"}},
  };
  for (const auto& c : cases) {
    // gtest runs SetUp once per test, not per case; without this call the files of earlier cases
    // would stay and be found first.
    SetUp();
    for (const auto& f : c.files) File(f);
    for (const auto& d : c.folders) Folder(d);
    auto got = platform::curl::FindTrustStore(EnvOf(c.env), Root());
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    // An empty want_file means that no bundle was found, so the root is not put before it.
    EXPECT_EQ(got->file, c.want_file.empty() ? "" : Root() + c.want_file) << c.what;
    std::string want_folders;
    for (const auto& folder : c.want_folders) {
      // The result is one string joined by colons, like the variable. /opt/a:/opt/missing:/opt/b
      // gives the root's /opt/a and /opt/b, without the missing one.
      want_folders += (want_folders.empty() ? "" : ":") + Root() + folder;
    }
    // In the Debian case /etc/ssl/certs exists and still is not listed: once a known bundle is
    // found, the known folders are left out.
    EXPECT_EQ(got->folders, want_folders) << c.what;
  }
}

// The steps build on one tree: it starts empty, then gets an empty folder, then a folder where a
// bundle file is expected.
TEST_F(TrustStoreTest, NoneSaysWhereItLooked) {
  auto got = platform::curl::FindTrustStore(EnvOf({}), Root());
  ASSERT_FALSE(got);
  // The message lists the places in search order, files before folders, and without the root.
  EXPECT_EQ(got.error().Message(),
            "x509: failed to load system roots and no roots provided; no trust store in "
            "/etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt, "
            "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/ca-bundle.pem, "
            "/etc/pki/tls/cacert.pem, /etc/ssl/cert.pem, /etc/ssl/certs, /etc/pki/tls/certs");
  // An empty folder trusts nothing, and a folder by the name of a bundle
  // file is no bundle.
  fs::create_directories(root_ / "etc/pki/tls/certs");
  auto empty = platform::curl::FindTrustStore(EnvOf({}), Root());
  EXPECT_FALSE(empty) << "an empty folder counted";
  // This makes ca-certificates.crt a folder. It is passed over as a bundle, but as an entry it
  // makes its parent /etc/ssl/certs non-empty, so the parent counts.
  Folder("/etc/ssl/certs/ca-certificates.crt");
  auto folder_only = platform::curl::FindTrustStore(EnvOf({}), Root());
  ASSERT_TRUE(folder_only);
  EXPECT_EQ(folder_only->file, "");
  EXPECT_EQ(folder_only->folders, Root() + "/etc/ssl/certs");
  // /etc/ssl/certs from the step before would still count, but with both variables set neither the
  // known files nor the known folders are tried.
  auto named = platform::curl::FindTrustStore(
      EnvOf({{"SSL_CERT_FILE", "/x.pem"}, {"SSL_CERT_DIR", "/d1:/d2"}}), Root());
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message(),
            "x509: failed to load system roots and no roots provided; no trust store in "
            "/x.pem, /d1, /d2");
}

}  // namespace
