#include "platform/process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

namespace dapt::platform {

void restore_default_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGINT, &action, nullptr);
  (void)sigaction(SIGPIPE, &action, nullptr);
  // A blocked SIGINT inherited from the parent would defer the break key.
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGINT);
  sigaddset(&unblock, SIGPIPE);
  (void)sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

void exit_process(int status) {
  ::_exit(status);
}

void raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace dapt::platform
