// A child process through posix_spawnp, waited for.
#include "base/child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace base {

std::optional<int> RunChild(const ChildRun& run, std::string& error) {
  if (run.argv.empty()) {
    error = "no program named";
    return std::nullopt;
  }
  // The environment: this process's, less the names given, then those.
  std::vector<std::string> env_text;
  // Builds the child's own environment block, so the parent's variables stay unchanged.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : run.env) {
      // The size test keeps the index in range, and the '=' test demands the whole name: a run.env
      // name PG drops "PG=1" but leaves "PGHOST=x".
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : run.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, because growing the vector could move its
  // strings and leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = run.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const std::string in = run.stdin_path.empty() ? "/dev/null" : run.stdin_path;
  posix_spawn_file_actions_addopen(&files, 0, in.c_str(), O_RDONLY, 0);
  if (!run.stdout_path.empty()) {
    // An existing file is emptied first; mode 0600 applies only when the file is created.
    posix_spawn_file_actions_addopen(&files, 1, run.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  // posix_spawnp returns its error number, so the text comes from that and not from errno.
  if (spawned != 0) {
    error = "cannot run " + run.argv[0] + ": " + std::strerror(spawned);
    return std::nullopt;
  }
  int status = 0;
  // A signal handled here can interrupt the wait, which is then repeated; otherwise the child
  // would stay unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = "lost " + run.argv[0] + ": " + std::strerror(errno);
      return std::nullopt;
    }
  }
  // A child ended by SIGKILL (9) gives 137, the same as one that exits with 137 itself.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace base
