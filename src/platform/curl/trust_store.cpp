/*
 * Builds the file and folder settings for TLS verification by probing the file system. The file is
 * settled first, because the known folders are tried only when it came out empty. Each place is
 * noted as it is probed, so the final error can list them.
 */
#include "platform/curl/trust_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.h"

namespace platform::curl {

namespace {

// stat follows symbolic links, so a link to a regular file counts.
bool ReadableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// A folder of certificates: one that holds at least one entry besides its
// own links. An empty one trusts nothing and would only turn "no trust store"
// into a certificate error.
bool CertificateFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool any = false;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  ::closedir(dir);
  return any;
}

}  // namespace

base::Result<TrustStore> FindTrustStore(const base::LookupEnvFunc& env, const std::string& root) {
  TrustStore store;
  std::string looked;
  auto note = [&](std::string_view place) {
    if (!looked.empty()) looked += ", ";
    looked += place;
  };

  // A variable set to the empty string is treated as unset.
  std::string cert_file = env("SSL_CERT_FILE").value_or("");
  if (!cert_file.empty()) {
    note(cert_file);
    // An unreadable file leaves store.file empty without trying the known bundles, but the folder
    // search below can still supply a store.
    if (ReadableFile(root + cert_file)) store.file = root + cert_file;
  } else {
    for (std::string_view file : kTrustBundleFiles) {
      note(file);
      std::string path = root + std::string(file);
      if (ReadableFile(path)) {
        store.file = path;
        break;
      }
    }
  }

  std::string cert_dir = env("SSL_CERT_DIR").value_or("");
  if (!cert_dir.empty()) {
    for (const std::string& folder : base::Split(cert_dir, ':')) {
      // Skips the gap in "/a::/b", which would otherwise probe `root` itself.
      if (folder.empty()) continue;
      note(folder);
      if (!CertificateFolder(root + folder)) continue;
      // Testing the result rather than the position keeps the separators right: if "/a" is empty
      // and "/b" is not, the list is "/b", with no leading colon.
      if (!store.folders.empty()) store.folders += ':';
      store.folders += root + folder;
    }
  } else if (store.file.empty()) {
    for (std::string_view folder : kTrustFolders) {
      note(folder);
      std::string path = root + std::string(folder);
      if (CertificateFolder(path)) {
        store.folders = path;
        break;
      }
    }
  }

  if (store.file.empty() && store.folders.empty()) {
    return base::Fail(base::Error::New(
        "x509: failed to load system roots and no roots provided; no trust store in " + looked));
  }
  return store;
}

// The first outcome is kept, failure included, so later changes to the environment or the disk are
// not seen. The object is not destroyed, which keeps the reference valid during exit.
const base::Result<TrustStore>& SystemTrustStore() {
  static const base::Result<TrustStore>* const kStore =
      new base::Result<TrustStore>(FindTrustStore());
  return *kStore;
}

}  // namespace platform::curl
