// The configuration documents tests and fuzz targets install. Nothing here
// depends on GoogleTest, so the fuzz targets can use it too.
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace zq_test {

// A base configuration whose every URL points at `cloud_url` (loopback).
std::string DefaultBaseConfig(const std::string& cloud_url = "http://127.0.0.1:1");
std::string VersionConfig(int major);

// Another holder of a configuration document's lock (flock, which tells
// apart open files, not processes): the service's write, which wants the
// lock alone and does not wait, is refused while it is held. A shared hold
// is a reader's; an exclusive one is a writer's, which may rewrite the
// document in place meanwhile. The lock goes with Release() or the object.
class DocumentLockHolder {
 public:
  DocumentLockHolder(const std::string& path, bool exclusive);
  bool held() const { return fd_.valid(); }
  // Replaces the document's text in place, through the locked descriptor.
  bool Rewrite(const std::string& text);
  void Release() { fd_.reset(); }

 private:
  zq_camera_service::UniqueFd fd_;
};

}  // namespace zq_test
