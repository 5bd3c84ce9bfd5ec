// Puts a folder of fake or built tools at the front of this process's PATH for one test.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace twtest {

class FrontOfPath {
 public:
  // `only` drops the rest of PATH, so that no real tool of that name can be found.
  explicit FrontOfPath(const std::string& dir, bool only = false) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    std::string path = only || !old_ || old_->empty() ? dir : dir + ":" + *old_;
    setenv("PATH", path.c_str(), 1);
  }
  ~FrontOfPath() {
    if (old_) setenv("PATH", old_->c_str(), 1);
    else unsetenv("PATH");
  }
  FrontOfPath(const FrontOfPath&) = delete;
  FrontOfPath& operator=(const FrontOfPath&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace twtest
