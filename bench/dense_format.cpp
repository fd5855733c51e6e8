// Floor for dense output: read the file in 10240-byte blocks and write the
// report line "OOOOOO: XX \n" for every byte, from lookup tables into a
// 64 KiB buffer. Offsets below 1000000h take six digits, larger ones more.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

char pairs[256][2];
char out[64 * 1024];
std::size_t used = 0;

bool flush() {
  std::size_t done = 0;
  while (done < used) {
    const ssize_t put = write(STDOUT_FILENO, out + done, used - done);
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  used = 0;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dense_format FILE\n");
    return 2;
  }
  const char* hex = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    pairs[b][0] = hex[b >> 4];
    pairs[b][1] = hex[b & 15];
  }
  const int fd = open(argv[1], O_RDONLY);
  if (fd < 0) return 1;
  static unsigned char block[10240];
  std::uint64_t offset = 0;
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got < 0) return 1;
    if (got == 0) break;
    for (ssize_t k = 0; k < got; ++k, ++offset) {
      if (sizeof out - used < 32 && !flush()) return 1;
      char* line = out + used;
      std::size_t digits = 6;
      while (digits < 16 && (offset >> (4 * digits)) != 0) ++digits;
      std::uint64_t rest = offset;
      std::size_t d = digits;
      for (; d >= 2; d -= 2, rest >>= 8) std::memcpy(line + d - 2, pairs[rest & 0xFF], 2);
      if (d == 1) line[0] = hex[rest & 15];
      line[digits] = ':';
      line[digits + 1] = ' ';
      std::memcpy(line + digits + 2, pairs[block[k]], 2);
      line[digits + 4] = ' ';
      line[digits + 5] = '\n';
      used += digits + 6;
    }
  }
  close(fd);
  return flush() ? 0 : 1;
}
