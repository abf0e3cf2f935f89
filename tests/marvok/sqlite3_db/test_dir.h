// A temporary folder per test, removed with the fixture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace marvok::sqlite3_db::testdir {

// Owns a uniquely named directory under the system temp path and deletes it with its contents;
// copying is disabled so that two objects never remove the same one.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqlite3_db-XXXXXX").string();
    // mkdtemp fills in the X's in place; on failure path_ stays empty.
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace marvok::sqlite3_db::testdir
