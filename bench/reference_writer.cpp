// reference_writer BUNDLE.zip TARGET: the yardstick of bench/apply-install.
// Extracts every stored member under "files/" into TARGET the way a careful
// plain extractor would: each file written to a temporary name beside its
// place, its CRC-32 checked, one fsync, one rename. It stands for a standard
// tool rather than for this program, so it calls the system directly and
// shares no code with the library it is measured against.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "reference_writer: %s: %s\n", what.c_str(), std::strerror(errno));
  std::_Exit(1);
}

[[noreturn]] void refuse(const std::string& what) {
  std::fprintf(stderr, "reference_writer: %s\n", what.c_str());
  std::_Exit(1);
}

std::uint32_t u32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Makes every directory above relative (as mkdir -p would).
void make_parents(int root, const std::string& relative) {
  for (std::size_t at = relative.find('/'); at != std::string::npos; at = relative.find('/', at + 1)) {
    const std::string dir = relative.substr(0, at);
    if (::mkdirat(root, dir.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + dir);
  }
}

void write_member(int root, const std::string& relative, const unsigned char* data, std::size_t size,
                  std::uint32_t crc, mode_t mode) {
  if (static_cast<std::uint32_t>(::crc32(0L, data, static_cast<uInt>(size))) != crc) refuse("bad CRC: " + relative);
  make_parents(root, relative);
  const std::string staged = relative + ".part";
  const int fd = ::openat(root, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) fail("open " + staged);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write " + staged);
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) fail("chmod " + staged);
  if (::fsync(fd) != 0) fail("fsync " + staged);
  if (::close(fd) != 0) fail("close " + staged);
  if (::renameat(root, staged.c_str(), root, relative.c_str()) != 0) fail("rename " + staged);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) refuse("usage: reference_writer BUNDLE.zip TARGET");
  const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(argv[1]);
  struct stat st {};
  if (::fstat(in, &st) != 0) fail(argv[1]);
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0);
  if (mapped == MAP_FAILED) fail("mmap");
  const auto* zip = static_cast<const unsigned char*>(mapped);
  const int root = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) fail(argv[2]);

  // The end record without a comment: the bench bundles carry none.
  if (size < 22 || u32(zip + size - 22) != 0x06054b50) refuse("no end of central directory record");
  const unsigned char* end = zip + size - 22;
  const std::size_t count = u16(end + 10);
  std::size_t at = u32(end + 16);
  constexpr std::string_view kPrefix = "files/";
  for (std::size_t i = 0; i < count; ++i) {
    if (at + 46 > size || u32(zip + at) != 0x02014b50) refuse("bad central directory entry");
    const unsigned char* entry = zip + at;
    const std::uint16_t method = u16(entry + 10);
    const std::uint32_t crc = u32(entry + 16);
    const std::size_t stored = u32(entry + 20);
    const std::size_t name_length = u16(entry + 28);
    const std::size_t extra_length = u16(entry + 30);
    const std::size_t comment_length = u16(entry + 32);
    const auto mode = static_cast<mode_t>((u32(entry + 38) >> 16) & 07777);
    const std::size_t local = u32(entry + 42);
    const std::string name(reinterpret_cast<const char*>(entry + 46), name_length);
    at += 46 + name_length + extra_length + comment_length;
    if (!name.starts_with(kPrefix) || name.back() == '/') continue;
    if (method != 0) refuse("not stored: " + name);
    if (local + 30 > size || u32(zip + local) != 0x04034b50) refuse("bad local header: " + name);
    const std::size_t data = local + 30 + u16(zip + local + 26) + u16(zip + local + 28);
    if (data + stored > size) refuse("member past the end: " + name);
    write_member(root, name.substr(kPrefix.size()), zip + data, stored, crc, mode == 0 ? 0644 : mode);
  }
  return 0;
}
