// The command line of the echo benchmark's programs: "--name value" options, each with its own
// check, and --help. One table per program instead of a loop of its own in each.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "apps/common/number_argument.h"

namespace echo_bench {

class CommandLine {
 public:
  // What Parse found: run, stop with 0 (--help printed), or stop with 2 (a bad argument, printed).
  static constexpr int kRun = -1;

  CommandLine(const char* program, const char* usage) : program_(program), usage_(usage) {}

  // A whole number in [low, high]; `given` (when not null) is set once the option is seen.
  void Number(const char* name, long low, long high, long& value, bool* given = nullptr) {
    const std::string wants = std::to_string(low) + ".." + std::to_string(high);
    Option(name, wants, [low, high, &value, given](const char* text) {
      if (!ryapp::DecimalIn(text, low, high, value)) return false;
      if (given != nullptr) *given = true;
      return true;
    });
  }
  // Any other value: `parse` takes it or refuses it, and `wants` says what it takes.
  void Option(const char* name, std::string wants, std::function<bool(const char*)> parse) {
    options_.push_back({name, std::move(wants), std::move(parse)});
  }

  // kRun, or the exit status when the program is to stop now.
  int Parse(int argc, char** argv) const {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::fputs(usage_, stdout);
        return 0;
      }
      const Entry* entry = nullptr;
      for (const Entry& e : options_) {
        if (arg == e.name) entry = &e;
      }
      if (entry == nullptr) return Usage("unknown option '" + arg + "'");
      if (i + 1 >= argc) return Usage(arg + " wants a value");
      if (!entry->parse(argv[++i])) return Usage(arg + " wants " + entry->wants);
    }
    return kRun;
  }
  // Prints why and the usage on standard error; 2, the status of a bad command line.
  int Usage(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\n%s", program_, why.c_str(), usage_);
    return 2;
  }

 private:
  struct Entry {
    std::string name;
    std::string wants;
    std::function<bool(const char*)> parse;
  };
  const char* program_;
  const char* usage_;
  std::vector<Entry> options_;
};

}  // namespace echo_bench
