// An owned file descriptor, closed exactly once.
#pragma once

#include <utility>

namespace vss::os {

// The directory handle that stands for the working directory in *_at calls.
inline constexpr int kWorkingDirectory = -100;  // AT_FDCWD

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (a close error is ignored: the descriptor is
  // gone either way) and takes fd.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace vss::os
