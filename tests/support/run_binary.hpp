// Runs the built dapt executable as a child process and captures what it
// does: standard output, standard error and how it ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dapt::testing {

// The child that run_dapt has started, as the after_start hook sees it.
struct StartedChild {
  pid_t pid;
  int stdout_fd;  // the read end of its standard output, -1 if not a pipe
};

// There is no time limit here: a hang is caught by the test's CTest TIMEOUT.
struct RunOptions {
  std::string binary;               // the executable to run; dapt_binary() if empty
  std::string working_directory;    // the child's, if set
  std::string stdin_data;           // written to the child's standard input
  int stdin_fd = -1;                // if >= 0, the child's standard input instead of a pipe
  std::string stdout_path;          // if set, standard output goes to this file (e.g. /dev/full)
  bool stdout_append = false;       // ...opened for appending, not truncated
  int stdout_fd = -1;               // if >= 0, the child's standard output instead of a pipe
  bool stdout_nonblocking = false;  // the child's standard output pipe is left non-blocking
  bool close_stdout_early = false;  // read nothing from stdout and close it (broken pipe)
  // Standard input in pieces: at most `stdin_chunk_size` bytes a write (0: as
  // much as the pipe takes), with `stdin_pause_ms` between writes.
  std::size_t stdin_chunk_size = 0;
  int stdin_pause_ms = 0;
  std::vector<int> ignored_signals;  // set to SIG_IGN in the child before exec
  std::vector<int> blocked_signals;  // added to the child's signal mask before exec
  // The child's environment: the test's, with each "NAME=VALUE" set and
  // each "NAME" removed.
  std::vector<std::string> environment;
  long open_file_limit = 0;  // if > 0, the child's limit on open files (soft and hard)
  // Other resource limits set in the child before it drops to another
  // user: {RLIMIT_AS, bytes}, {RLIMIT_NPROC, threads of the user}.
  std::vector<std::pair<int, std::uint64_t>> limits;
  int run_as_uid = -1;  // if >= 0, the child drops to this user...
  int run_as_gid = -1;  // ...and group (supplementary groups cleared)
  // Called in the parent once the child is started, before its output is
  // drained; e.g. to send it a signal, or to read its first output itself.
  std::function<void(const StartedChild& child)> after_start;
};

struct RunOutcome {
  std::string out;
  std::string err;
  int status = -1;        // exit status when the child exited, else -1
  long peak_rss_kib = 0;  // the child's peak resident memory
  int signal = 0;         // signal that ended the child, 0 if it exited
};

// Path of the dapt executable under test (from the DAPT_BINARY environment
// variable that CTest sets).
std::string dapt_binary();

// The report line dapt prints for a match, built independently of the tool:
// "%06lX: " for the offset, "%02X " for each byte, a newline.
std::string report_line(std::uint64_t offset, std::string_view bytes);

// The whole contents of the open file `fd`, read by offset from its start.
std::string file_text(int fd);

// Runs dapt with `arguments` (argv[1] onwards).
RunOutcome run_dapt(const std::vector<std::string>& arguments, const RunOptions& options = {});

// Copies the dapt executable into `directory` (made world-readable and
// searchable), so that another user can run it wherever the build lives.
// Returns the copy's path.
std::string copy_binary_to(const std::string& directory);

// A file in a fresh temporary directory that is removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `contents` to a file named `name` in the directory; returns its path.
  std::string write_file(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

}  // namespace dapt::testing
