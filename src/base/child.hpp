// Running another program (a database tool) as a child process: its
// arguments as a vector, never through a shell; standard input from a file
// and standard output into one; its standard error shared with this process.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base {

struct ChildRun {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  // Variables added to (or replacing those of) this process's environment,
  // for the child alone: what must never show on a command line.
  std::vector<std::pair<std::string, std::string>> env;
  std::string stdin_path;   // empty: /dev/null
  std::string stdout_path;  // empty: this process's standard output
};

// The child's exit status (128 + the signal that ended it), or why it could
// not be started: the text in `error`, the status then nullopt.
std::optional<int> RunChild(const ChildRun& run, std::string& error);

}  // namespace base
