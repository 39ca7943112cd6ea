// The scripted security service (security_service.py) as the tests use it: started with a
// script, its port read back, its reports collected.
#pragma once

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>


#include "registry/tests/process_support.h"

namespace telnet_test {

// A text as the service quotes it in its reports (JSON, as Python's json.dumps writes it).
inline std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Script building: one step of a connection.
inline std::string Step(const char* expect, std::initializer_list<const char*> reply = {},
                 int gapMs = 0) {
  std::string s = "{";
  if (expect != nullptr) s += "\"expect\": " + Quoted(expect) + ", ";
  s += "\"reply\": [";
  bool first = true;
  for (const char* piece : reply) {
    if (!first) s += ", ";
    s += Quoted(piece);
    first = false;
  }
  s += "], \"gap_ms\": " + std::to_string(gapMs) + "}";
  return s;
}
// A step that closes the connection.
inline std::string Close() { return "{\"close\": true}"; }
inline std::string Connection(std::initializer_list<std::string> steps) {
  std::string s = "[";
  bool first = true;
  for (const std::string& step : steps) {
    if (!first) s += ", ";
    s += step;
    first = false;
  }
  return s + "]";
}
inline std::string Script(std::initializer_list<std::string> connections) {
  return "{\"connections\": " + Connection(connections) + "}";
}

// The whole exchange of one good login as the service sees it.
inline std::string GoodLogin(const char* user, const char* password, const char* ticketField) {
  return Step(("user/" + std::string(user)).c_str(), {"user/1\n"}) + ", " +
         Step(("pass/" + std::string(password)).c_str(), {"pass/1\n"}) + ", " +
         Step("login", {"login/1\n"}) + ", " +
         Step("ticket", {("get_ticket/1/" + std::string(ticketField) + "\n").c_str()});
}

class ScriptedService {
 public:
  // script: the service's JSON script. The service ends by itself after lifetimeSeconds; the
  // destructor ends it sooner.
  explicit ScriptedService(const std::string& script, int lifetimeSeconds = 60) {
    started_ = child_.Start("/usr/bin/python3", {RY_SECURITY_SERVICE, script, "--lifetime",
                                                 std::to_string(lifetimeSeconds)});
    std::string line;
    if (started_ && child_.ReadLine(line, 20000) && line.rfind("PORT ", 0) == 0) {
      port_ = std::stoi(line.substr(5));
    }
  }

  int port() const noexcept { return port_; }

  // Waits up to timeoutMs for a report equal to `report`; true when it came. Reports read on
  // the way are kept.
  bool WaitFor(const std::string& report, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (std::size_t seen = 0;; ) {
      for (; seen < reports_.size(); ++seen) {
        if (reports_[seen] == report) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::string line;
      if (left.count() <= 0 || !child_.ReadLine(line, static_cast<int>(left.count()))) {
        return false;
      }
      reports_.push_back(line);
    }
  }
  // Waits for the first report that starts with prefix and returns it ("" on a time-out).
  std::string WaitForPrefix(const std::string& prefix, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (std::size_t seen = 0;; ) {
      for (; seen < reports_.size(); ++seen) {
        if (reports_[seen].rfind(prefix, 0) == 0) return reports_[seen];
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::string line;
      if (left.count() <= 0 || !child_.ReadLine(line, static_cast<int>(left.count()))) {
        return "";
      }
      reports_.push_back(line);
    }
  }

  // The reports read so far that start with prefix ("ERROR" for every complaint).
  std::vector<std::string> Reports(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& r : reports_) {
      if (r.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }
  const std::vector<std::string>& AllReports() const noexcept { return reports_; }

 private:
  rytest::ChildProcess child_;
  bool started_ = false;
  int port_ = 0;
  std::vector<std::string> reports_;
};

}  // namespace telnet_test
