// A real encrypted store in a fresh directory, reopened at will (what a node
// restart does to it), removed with the fixture.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "persistence/store.h"

namespace vorn::session::testing {

class StoreDir {
 public:
  StoreDir() {
    char tmpl[] = "/tmp/vorn_session_store_XXXXXX";
    dir_ = mkdtemp(tmpl);
    key_.bytes.fill(0x5a);
  }
  ~StoreDir() { std::filesystem::remove_all(dir_); }
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }

  // Opens the application's store; every call is a new open of the same file.
  persistence::EncryptedStore open() const {
    auto store = persistence::EncryptedStore::open(dir_, std::string(48, 'a'), persistence::StoreKeySource{key_});
    EXPECT_TRUE(store) << store.error().display();
    return std::move(*store);
  }

 private:
  std::filesystem::path dir_;
  persistence::StoreKeySource::Key key_;
};

}  // namespace vorn::session::testing
