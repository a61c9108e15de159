// Raw DEFLATE (no zlib or gzip wrapper) as a stream: each step is fed the
// unconsumed input and an output buffer and tells what it used and made.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string_view>

namespace vss::archive {

struct InflateStep {
  enum class Status { more, stream_end, error };
  std::size_t consumed = 0;
  std::size_t produced = 0;
  Status status = Status::more;
  int code = Z_OK;  // the decompressor's return code on error
};

// The name of a decompressor error code as messages show it.
[[nodiscard]] std::string_view inflate_error_name(int code);

class RawInflater {
 public:
  RawInflater();
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;
  ~RawInflater();

  // REQUIRES: the stream has not ended or failed yet.
  [[nodiscard]] InflateStep step(const char* input, std::size_t input_size, char* output, std::size_t output_size);

 private:
  z_stream stream_{};
  int init_code_ = Z_OK;
};

}  // namespace vss::archive
