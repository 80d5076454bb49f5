// The command line of kq-counter: a command, its folder and arguments, and
// --flags (which Settings::Load takes before the environment and the config
// file), and the usage that --help prints.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kq::cli {

struct CommandLine {
  std::string command;
  std::string dir;                // the first argument after the command
  std::vector<std::string> args;  // every argument after the command
  std::map<std::string, std::string> flags;
};

// "--name value" and "--name=value" are flags (dashes in a name read as
// underscores); every other argument is positional: the command, then its
// arguments. Throws Error(kConfig) for a flag without a value and for a line
// without a command and a folder.
CommandLine ParseCommandLine(int argc, char** argv);

// The usage and every setting with its help, as --help prints them.
void PrintUsage(std::FILE* out);

// A variable of the environment, for Settings::Load.
std::optional<std::string> GetEnv(const char* name);

}  // namespace kq::cli
