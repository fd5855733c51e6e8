// Runs the built dapt executable as a child process and captures what it
// does: standard output, standard error and how it ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dapt::testing {

struct RunOptions {
  std::string stdin_data;           // written to the child's standard input
  std::string stdout_path;          // if set, standard output goes to this file (e.g. /dev/full)
  bool close_stdout_early = false;  // read nothing from stdout and close it (broken pipe)
  int timeout_seconds = 60;         // the child is killed past this
  // Standard input in pieces: at most `stdin_chunk_size` bytes a write (0: as
  // much as the pipe takes), with `stdin_pause_ms` between writes.
  std::size_t stdin_chunk_size = 0;
  int stdin_pause_ms = 0;
  std::vector<int> ignored_signals;  // set to SIG_IGN in the child before exec
  std::vector<int> blocked_signals;  // added to the child's signal mask before exec
  int run_as_uid = -1;               // if >= 0, the child drops to this user...
  int run_as_gid = -1;               // ...and group (supplementary groups cleared)
  // Called in the parent once the child is started, before its output is
  // drained (so it must not wait for output); e.g. to send it a signal.
  std::function<void(pid_t child)> after_start;
};

struct RunOutcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status when the child exited, else -1
  int signal = 0;   // signal that ended the child, 0 if it exited
  bool timed_out = false;
};

// Path of the dapt executable under test (from the DAPT_BINARY environment
// variable that CTest sets).
std::string dapt_binary();

// The report line dapt prints for a match, built independently of the tool:
// "%06lX: " for the offset, "%02X " for each byte, a newline.
std::string report_line(std::uint64_t offset, std::string_view bytes);

// Runs dapt with `arguments` (argv[1] onwards).
RunOutcome run_dapt(const std::vector<std::string>& arguments, const RunOptions& options = {});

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
