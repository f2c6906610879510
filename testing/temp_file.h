// A file in the test's temporary directory holding given
// bytes, removed when it goes.
#ifndef TESTING_TEMP_FILE_H_
#define TESTING_TEMP_FILE_H_

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace osvi_testing {

class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    path_ = ::testing::TempDir() + "osvi_test_XXXXXX";
    int fd = mkstemp(&path_[0]);
    EXPECT_GE(fd, 0);
    if (!bytes.empty()) {
      EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace osvi_testing

#endif  // TESTING_TEMP_FILE_H_
