/*
 * Starts the executable under test with a prepared environment, descriptors, limits and user, then
 * feeds its input and collects its output until both output pipes end. One poll loop does the
 * feeding and the draining, so neither side can block the other when a pipe fills up. Only after
 * that is the child reaped and its exit status, signal and peak memory recorded. Helpers supply
 * expected report lines, temporary directories and file contents for the tests.
 */
#include "support/run_binary.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace dapt::testing {

std::string dapt_binary() {
  const char* path = std::getenv("DAPT_BINARY");
  return path != nullptr ? path : "dapt";
}

// Offset 0x1F with the bytes "AB" gives "00001F: 41 42 " and a newline. The loop variable is
// unsigned so that a byte such as 0xFF prints as two digits and is not sign-extended.
std::string report_line(std::uint64_t offset, std::string_view bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%06llX: ", static_cast<unsigned long long>(offset));
  std::string line = text;
  for (const unsigned char b : bytes) {
    std::snprintf(text, sizeof text, "%02X ", b);
    line += text;
  }
  return line + "\n";
}

RunOutcome run_dapt(const std::vector<std::string>& arguments, const RunOptions& options) {
  RunOutcome outcome;
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the executed program; the dup2 copies on 0,
  // 1 and 2 do not carry the flag. Without it the child would hold the write end of its own input
  // and never see its end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const std::string binary = options.binary.empty() ? dapt_binary() : options.binary;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The environment is made before the fork: the child only calls execve.
  std::vector<std::string> variables;
  // With A=0, B=2 and C=3 inherited and the changes "A=1" and "B", this loop keeps only C=3 and
  // the next one adds A=1. Names are compared whole, up to the equals sign.
  for (char** at = environ; *at != nullptr; ++at) {
    const std::string_view variable(*at);
    const std::string_view name = variable.substr(0, variable.find('='));
    bool replaced = false;
    for (const std::string& change : options.environment) {
      replaced = replaced || change.substr(0, change.find('=')) == name;
    }
    if (!replaced) variables.emplace_back(variable);
  }
  for (const std::string& change : options.environment) {
    if (change.find('=') != std::string::npos) variables.push_back(change);
  }
  // These pointers lead into the strings of `variables`, which must not change from here until
  // execve.
  std::vector<char*> envp;
  envp.reserve(variables.size() + 1);
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    dup2(options.stdin_fd >= 0 ? options.stdin_fd : in_pipe[0], 0);
    if (!options.stdout_path.empty()) {
      const int mode = options.stdout_append ? O_APPEND : O_TRUNC;
      // A relative path is opened from the parent's working directory and with the parent's
      // rights, since chdir and the change of user come later.
      const int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | mode, 0644);
      if (fd < 0) _exit(127);
      dup2(fd, 1);
    } else if (options.stdout_fd >= 0) {
      dup2(options.stdout_fd, 1);
    } else {
      dup2(out_pipe[1], 1);
      if (options.stdout_nonblocking) fcntl(1, F_SETFL, O_NONBLOCK);
    }
    dup2(err_pipe[1], 2);
    // Ignored signals and the signal mask both survive execve, so the program starts with them in
    // place.
    for (const int number : options.ignored_signals) signal(number, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int number : options.blocked_signals) sigaddset(&blocked, number);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    if (options.open_file_limit > 0) {
      const rlimit limit{static_cast<rlim_t>(options.open_file_limit),
                         static_cast<rlim_t>(options.open_file_limit)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    for (const auto& [resource, value] : options.limits) {
      const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (setrlimit(resource, &limit) != 0) _exit(124);
    }
    // Groups go first, while the process still has the privilege to change them; after setuid to
    // an ordinary user these calls would fail.
    if (options.run_as_gid >= 0 &&
        (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.run_as_gid)) != 0)) {
      _exit(126);
    }
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
      _exit(125);
    }
    if (options.run_as_uid >= 0 && setuid(static_cast<uid_t>(options.run_as_uid)) != 0) _exit(126);
    execve(binary.c_str(), argv.data(), envp.data());
    // _exit leaves the parent's copied stdio buffers unflushed and runs no exit handlers. The
    // codes 124 to 127 tell setup failures apart by step and reach the caller as the exit status.
    _exit(127);
  }
  // The parent must drop the child's ends: while it held a write end itself, reading the outputs
  // would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (options.close_stdout_early) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  if (options.after_start) options.after_start({child, out_pipe[0]});

  // Feed standard input and drain both outputs without blocking on either.
  std::size_t fed = 0;
  int in_fd = in_pipe[1];
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  // A child that ends without reading all its input makes write fail with EPIPE instead of killing
  // the test process.
  signal(SIGPIPE, SIG_IGN);
  // With nothing to feed, closing at once gives the child end of file on its first read.
  if (options.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  const auto pause = std::chrono::milliseconds(options.stdin_pause_ms);
  auto next_write = std::chrono::steady_clock::now();
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  char chunk[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    const auto now = std::chrono::steady_clock::now();
    pollfd fds[3];
    int count = 0;
    if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    long wait_ms = -1;
    // Input is polled only once its pause is over, because a writable pipe would otherwise wake
    // poll at once again and again. Until then the timeout is the time left, rounded up: 2.7 ms is
    // cut to 2 and becomes 3.
    if (in_fd >= 0 && now >= next_write) {
      fds[count++] = {in_fd, POLLOUT, 0};
    } else if (in_fd >= 0) {
      const auto until_write =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_write - now).count();
      wait_ms = until_write + 1;
    }
    if (poll(fds, count, static_cast<int>(wait_ms)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < count; ++k) {
      // A hang-up is reported even though only POLLIN was asked for, and the read below then
      // returns 0 and closes that end.
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == in_fd) {
        std::size_t size = options.stdin_data.size() - fed;
        if (options.stdin_chunk_size > 0) size = std::min(size, options.stdin_chunk_size);
        const ssize_t put = write(in_fd, options.stdin_data.data() + fed, size);
        if (put > 0) {
          fed += static_cast<std::size_t>(put);
          next_write = std::chrono::steady_clock::now() + pause;
        }
        // Any error but EAGAIN ends the feeding by counting all input as fed, so the close below
        // runs. After EAGAIN the same bytes are tried again.
        if (put < 0 && errno != EAGAIN) fed = options.stdin_data.size();
        if (fed == options.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      const ssize_t got = read(fds[k].fd, chunk, sizeof chunk);
      if (got > 0) {
        (fds[k].fd == out_fd ? outcome.out : outcome.err)
            .append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[k].fd);
        (fds[k].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int wait_status = 0;
  rusage usage{};
  // wait4 gives the resource usage of this child alone, and is repeated if a signal interrupts it.
  while (wait4(child, &wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  outcome.peak_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(wait_status)) outcome.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) outcome.signal = WTERMSIG(wait_status);
  return outcome;
}

std::string copy_binary_to(const std::string& directory) {
  std::string copy = directory + "/dapt";
  std::filesystem::copy_file(dapt_binary(), copy,
                             std::filesystem::copy_options::overwrite_existing);
  chmod(copy.c_str(), 0755);
  chmod(directory.c_str(), 0755);
  return copy;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dapt-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload does not throw on a file system error, which would end the program
  // from inside a destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write_file(const std::string& name, const std::string& contents) const {
  std::string file = path_ + "/" + name;
  // The stream is a temporary, so the file is flushed and closed before the path is returned.
  std::ofstream(file, std::ios::binary)
      .write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return file;
}

std::string file_text(int fd) {
  std::string text;
  char block[65536];
  for (off_t at = 0;;) {
    // pread leaves the descriptor's own offset where it was. End of file and a read error both end
    // the loop with the text read so far.
    const ssize_t got = ::pread(fd, block, sizeof block, at);
    if (got <= 0) return text;
    text.append(block, static_cast<std::size_t>(got));
    at += got;
  }
}

}  // namespace dapt::testing
