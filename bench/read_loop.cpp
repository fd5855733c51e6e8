// Floor for every search: read the file front to back in 10240-byte blocks
// and do nothing else.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: read_loop FILE\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY);
  if (fd < 0) return 1;
  static unsigned char block[10240];
  unsigned long long total = 0;
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got < 0) return 1;
    if (got == 0) break;
    total += static_cast<unsigned long long>(got);
  }
  close(fd);
  std::printf("%llu\n", total);
  return 0;
}
