/*
 * Builds the text of the configuration documents that tests install, and holds a document's flock
 * through an open file of its own. The holder opens the file read-write only for an exclusive
 * hold. If the lock cannot be taken, it drops the descriptor, so held() reports false.
 */
#include "support/config_documents.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zq_test {

std::string DefaultBaseConfig(const std::string& cloud_url) {
  return "{\n"
         "    \"ConfigUrl\": \"" + cloud_url + "\",\n"
         "    \"NewKey\": \"initial-key\",\n"
         "    \"OldKey\": \"\",\n"
         "    \"update_key_time\": 90,\n"
         "    \"old_key_expire_time\": 10,\n"
         "    \"ProtocolVersion\": \"1.0\",\n"
         "    \"CompanyId\": \"company-1\",\n"
         "    \"ShopId\": \"7\",\n"
         "    \"HelloUrl\": \"" + cloud_url + "\",\n"
         "    \"DeviceId\": \"device-1\",\n"
         "    \"CameraId\": \"3\",\n"
         "    \"GetConfTimeGap\": 60,\n"
         "    \"HeartbeatGap\": 20,\n"
         "    \"HelloTimeGap\": 60,\n"
         "    \"PicUploadUrl\": \"" + cloud_url + "\"\n"
         "}";
}

std::string VersionConfig(int major) { return "{\n    \"major\": " + std::to_string(major) + "\n}"; }

DocumentLockHolder::DocumentLockHolder(const std::string& path, bool exclusive)
    : fd_(open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC)) {
  // flock is taken without LOCK_NB, so this waits for any current holder. If it fails, the
  // descriptor is reset, which is what held() reports.
  if (fd_.valid() && flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) fd_.reset();
}

bool DocumentLockHolder::Rewrite(const std::string& text) {
  // Truncating first means a shorter text leaves no tail of the old one; writing at offset 0
  // ignores the descriptor's position. fsync makes the new text durable before true is returned,
  // and any failing step returns false.
  return fd_.valid() && ftruncate(fd_.get(), 0) == 0 &&
         pwrite(fd_.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) && fsync(fd_.get()) == 0;
}

}  // namespace zq_test
