/*
 * Wraps a zlib raw-DEFLATE stream so that each step reports how many bytes it consumed and
 * produced and a three-way status; it also names zlib's error codes for messages.
 */
#include "archive/raw_inflate.hpp"

#include <algorithm>
#include <climits>

namespace vss::archive {

std::string_view inflate_error_name(int code) {
  switch (code) {
    case Z_ERRNO: return "ErrNo";
    case Z_STREAM_ERROR: return "Stream";
    case Z_DATA_ERROR: return "Data";
    case Z_MEM_ERROR: return "Mem";
    case Z_BUF_ERROR: return "Buf";
    case Z_VERSION_ERROR: return "Version";
    // Any code not listed, Z_NEED_DICT included, is named Param.
    default: return "Param";
  }
}

// A negative window size selects raw DEFLATE with the largest window. A failed init is kept and
// reported by the first step rather than thrown.
RawInflater::RawInflater() { init_code_ = inflateInit2(&stream_, -MAX_WBITS); }

RawInflater::~RawInflater() {
  // inflateEnd runs only for a stream that initialised.
  if (init_code_ == Z_OK) inflateEnd(&stream_);
}

InflateStep RawInflater::step(const char* input, std::size_t input_size, char* output, std::size_t output_size) {
  InflateStep result;
  if (init_code_ != Z_OK) {
    result.status = InflateStep::Status::error;
    result.code = init_code_;
    return result;
  }
  // zlib counts in 32 bits; callers pass buffers far below that.
  const auto in = static_cast<uInt>(std::min<std::size_t>(input_size, UINT_MAX));
  const auto out = static_cast<uInt>(std::min<std::size_t>(output_size, UINT_MAX));
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
  stream_.avail_in = in;
  stream_.next_out = reinterpret_cast<Bytef*>(output);
  stream_.avail_out = out;
  const int code = inflate(&stream_, Z_NO_FLUSH);
  // The counts come from how far zlib moved: offering 65536 bytes and having 1000 left gives 64536
  // consumed.
  result.consumed = in - stream_.avail_in;
  result.produced = out - stream_.avail_out;
  result.code = code;
  if (code == Z_STREAM_END) {
    result.status = InflateStep::Status::stream_end;
  } else if (code == Z_OK) {
    result.status = InflateStep::Status::more;
  } else {
    // Z_NEED_DICT cannot come from a raw stream; it counts as an error too.
    result.status = InflateStep::Status::error;
  }
  return result;
}

}  // namespace vss::archive
