// The command line of a program that takes no arguments but --help and --version (shmbench,
// ipc): --help prints the usage on standard output and exits 0, --version prints
// "<program> <version>" and exits 0, anything else is a usage error: one line on standard error
// and exit status 2. With no arguments the program runs. Help or version text that cannot be
// written (a full disk, a closed standard output) is a failure: status 1, the same status these
// programs end with when their rate line cannot be written.
#pragma once

#include <cstdio>
#include <cstring>

#include "apps/common/standard_output.h"
#include "apps/common/version.h"

namespace ryapp {

// The status of a usage error, the same in every program.
inline constexpr int kUsageStatus = 2;
// The status of output that cannot be written, in shmbench and ipc.
inline constexpr int kOutputStatus = 1;

// -1 when the program should run (no arguments); otherwise the status to exit with, after the
// help, the version or the error has been printed. `synopsis` is the one-line usage
// ("usage: shmbench [--help | --version]"), `helpText` the rest of the --help text.
inline int NoArguments(int argc, char** argv, const char* program, const char* synopsis,
                       const char* helpText) {
  if (argc <= 1) return -1;
  auto is = [](const char* arg, const char* name) { return std::strcmp(arg, name) == 0; };
  const char* arg = argv[1];
  const bool help = is(arg, "--help") || is(arg, "-h");
  const bool version = is(arg, "--version");
  if (argc == 2 && help) {
    std::printf("%s\n%s", synopsis, helpText);
    return CheckOutput(program) ? 0 : kOutputStatus;
  }
  if (argc == 2 && version) {
    std::printf("%s %s\n", program, RY_VERSION);
    return CheckOutput(program) ? 0 : kOutputStatus;
  }
  // The first argument that is not taken: the one after --help or --version, or the first.
  const char* wrong = (help || version) ? argv[2] : arg;
  std::fprintf(stderr, "%s: %s '%s'; %s\n", program,
               wrong[0] == '-' ? "unknown option" : "unexpected argument", wrong, synopsis);
  return kUsageStatus;
}

}  // namespace ryapp
