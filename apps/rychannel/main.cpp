// rychannel: shows the shared-memory channels of this user and what state they are in, and
// removes what no live process holds any more. See README.md beside this file.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "apps/common/version.h"
#include "apps/rychannel/shm_objects.h"

namespace {

using namespace rychannel;

// Parses the command line into one of four commands and prints what the shared-memory scan found,
// as text or as JSON. main checks all words and options before a command runs, so a usage error
// ends the program before an object is looked at. List and Show make one scan and turn it into
// channel views that point back into the scan's vector, which therefore has to outlive them. Watch
// samples a single section again and again instead, and CleanUp passes its scan on to Clean. The
// text and JSON forms share Problems and Holders, so both report the same findings.
constexpr int kOk = 0;
constexpr int kNotFound = 1;  // show/watch: no such channel; clean: a removal failed
constexpr int kUsage = 2;

const char kUsageText[] =
    "usage: rychannel list [--json]\n"
    "       rychannel show NAME [--json]\n"
    "       rychannel watch NAME\n"
    "       rychannel clean [--dry-run]\n"
    "       rychannel --help | --version\n";

const char kHelpText[] =
    "Shows the shared-memory channels of this user (the platform's named objects under\n"
    "/dev/shm) and removes what no live process holds.\n"
    "\n"
    "  list             every channel: its objects, holders, blocks to read and free, who\n"
    "                   waits, and its state: live (held), stale (nobody holds it) or\n"
    "                   damaged (its stacks do not add up); other objects after them\n"
    "  show NAME        the same for one channel, with the contents of both stacks\n"
    "  watch NAME       one line a second: messages written and read in that second, the\n"
    "                   depth (blocks to read) and the free blocks; Ctrl-C stops it\n"
    "  clean            removes every object of this user that no process holds, and says\n"
    "                   which; never one that a live process holds\n"
    "  --json           list and show: one JSON document on standard output\n"
    "  --dry-run        clean: only say what would be removed\n"
    "\n"
    "Looking changes nothing: rychannel takes no lock, and keeps nothing open once it has\n"
    "looked. Options may come in any order.\n"
    "\n"
    "Exit status: 0 done; 1 no channel of that NAME (show, watch), or an object could not be\n"
    "removed (clean); 2 usage error.\n";

// Writes to standard error, which leaves standard output to the results, and returns the exit
// status so that main can end with a single return.
int Usage(const char* message) {
  std::fprintf(stderr, "rychannel: %s\n%s", message, kUsageText);
  return kUsage;
}

// ---- JSON --------------------------------------------------------------------------------

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  // The loop variable is unsigned so that byte 0xE9 stays 233; as a signed char it would reach the
  // format below as a negative int and print as ffffffe9.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // Names are bytes; outside printable ASCII each byte is given as its code point, which
      // keeps the document valid whatever the bytes are.
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string PidList(const std::vector<pid_t>& pids) {
  std::string out = "[";
  // The comma goes before each entry but the first, so {12, 40} gives [12,40] and no entries give
  // [].
  for (std::size_t i = 0; i < pids.size(); ++i) out += (i ? "," : "") + std::to_string(pids[i]);
  return out + "]";
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Event: return "event";
    case Kind::Section: return "section";
    case Kind::Building: return "being built";
  }
  return "?";
}

// A null pointer stands for an object the channel lacks; the result is still a JSON object, so
// readers find the same key either way.
std::string ObjectJson(const ObjectFile* o) {
  if (o == nullptr) return "{\"exists\":false}";
  return "{\"exists\":true,\"file\":" + Quoted(o->file) + ",\"held\":" + (o->held ? "true" : "false") +
         ",\"holders\":" + PidList(o->holders) + ",\"size\":" + std::to_string(o->size) + "}";
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, so byte 0x2F gives "2f".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// With lengths, each block becomes an object with its length and first bytes; without, the array
// holds bare block numbers.
std::string StackJson(const ChannelView& c, const Stack& stack, bool withLengths) {
  std::string out = "[";
  for (std::size_t i = 0; i < stack.blocks.size(); ++i) {
    const std::uint32_t b = stack.blocks[i];
    out += i ? "," : "";
    if (!withLengths) {
      out += std::to_string(b);
      continue;
    }
    // The index needs no check here because Walk stores only indices below kBlockRecords. The
    // length is whatever the section held, so the preview is capped: a length of 5 shows 5 bytes,
    // while 300 shows 16 and is still reported as 300.
    const std::uint32_t length = c.snapshot.length[b];
    const std::size_t shown = length < Snapshot::kPreviewBytes ? length : Snapshot::kPreviewBytes;
    out += "{\"block\":" + std::to_string(b) + ",\"length\":" + std::to_string(length) +
           ",\"first_bytes\":\"" + Hex(c.snapshot.preview[b], shown) + "\"}";
  }
  return out + "]";
}

// What is wrong with a channel: its stacks' problems (unless the look was torn by a live
// channel moving under it) and its events'.
std::vector<std::string> Problems(const ChannelView& c) {
  std::vector<std::string> out;
  if (!c.changing) out = c.stacks.problems;
  // The loop goes over pointers to the optionals, so nothing is copied. An event that could not be
  // read is empty and adds no problem; only one that was read and found invalid does.
  for (const auto* e : {&c.filledEvent, &c.availEvent}) {
    if (*e && !(*e)->valid) out.push_back((*e)->problem);
  }
  return out;
}

// Merges the holders of the three objects into one sorted list without repeats: 9 on one object
// and 7 and 9 on another give 7, 9.
std::vector<pid_t> Holders(const ChannelView& c) {
  std::vector<pid_t> all;
  for (const ObjectFile* o : {c.filled, c.avail, c.section}) {
    if (o == nullptr) continue;
    for (pid_t p : o->holders) {
      if (std::find(all.begin(), all.end(), p) == all.end()) all.push_back(p);
    }
  }
  std::sort(all.begin(), all.end());
  return all;
}

// The counts and stacks appear only when a snapshot was taken, so a reader of the JSON must expect
// those keys to be absent, whereas creator is there as null when the name gives none.
std::string ChannelJson(const ChannelView& c, bool stacks) {
  std::string out = "{\"name\":" + Quoted(c.base) + ",\"state\":\"" + c.state + "\"";
  out += ",\"objects\":{\"filled\":" + ObjectJson(c.filled) + ",\"avail\":" + ObjectJson(c.avail) +
         ",\"section\":" + ObjectJson(c.section) + "}";
  out += ",\"holders\":" + PidList(Holders(c));
  if (c.creator) {
    out += ",\"creator\":{\"pid\":" + std::to_string(*c.creator) + ",\"alive\":" +
           (c.creatorAlive ? "true" : "false") + "}";
  } else {
    out += ",\"creator\":null";
  }
  // The reader sleeps on the filled event and the writer on the avail event. The explicit
  // std::string is needed because two character pointers cannot be added.
  out += std::string(",\"reader_waiting\":") + (c.filledEvent && c.filledEvent->waiters > 0 ? "true" : "false");
  out += std::string(",\"writer_waiting\":") + (c.availEvent && c.availEvent->waiters > 0 ? "true" : "false");
  if (c.haveSnapshot) {
    out += ",\"to_read\":" + std::to_string(c.stacks.filled.blocks.size()) +
           ",\"free\":" + std::to_string(c.stacks.free.blocks.size()) +
           ",\"in_hand\":" + std::to_string(c.stacks.held) +
           ",\"written\":" + std::to_string(c.snapshot.written) + ",\"read\":" + std::to_string(c.snapshot.read);
  }
  out += std::string(",\"changing\":") + (c.changing ? "true" : "false");
  std::string problems;
  // The comma depends on the text so far, as this loop has no index.
  for (const std::string& p : Problems(c)) problems += (problems.empty() ? "" : ",") + Quoted(p);
  out += ",\"problems\":[" + problems + "]";
  if (stacks && c.haveSnapshot) {
    out += ",\"filled_stack\":" + StackJson(c, c.stacks.filled, true);
    out += ",\"free_stack\":" + StackJson(c, c.stacks.free, false);
  }
  return out + "}";
}

// ---- text --------------------------------------------------------------------------------

std::string PidText(const std::vector<pid_t>& pids) {
  // A dash keeps the column filled when no holder is known.
  if (pids.empty()) return "-";
  std::string out;
  for (pid_t p : pids) out += (out.empty() ? "" : ",") + std::to_string(p);
  return out;
}

// Gives "reader", "writer", "reader,writer" or "-".
std::string Waiting(const ChannelView& c) {
  std::string out;
  if (c.filledEvent && c.filledEvent->waiters > 0) out = "reader";
  if (c.availEvent && c.availEvent->waiters > 0) out += out.empty() ? "writer" : ",writer";
  return out.empty() ? "-" : out;
}

// Each object has a fixed position, so "f-s" means that the avail event is missing.
std::string Objects(const ChannelView& c) {
  std::string out;
  out += c.filled ? 'f' : '-';
  out += c.avail ? 'a' : '-';
  out += c.section ? 's' : '-';
  return out;
}

void PrintChannelLine(const ChannelView& c, int width) {
  char counts[64] = "-\t-\t-";
  if (c.haveSnapshot) {
    // These three widths, and those in the row below, repeat the ones in PrintHeader; change them
    // together or the columns drift apart.
    std::snprintf(counts, sizeof counts, "%-7zu %-5zu %-4u", c.stacks.filled.blocks.size(),
                  c.stacks.free.blocks.size(), c.stacks.held);
  } else {
    std::snprintf(counts, sizeof counts, "%-7s %-5s %-4s", "-", "-", "-");
  }
  std::string creator = "-";
  if (c.creator) creator = std::to_string(*c.creator) + (c.creatorAlive ? " (alive)" : " (gone)");
  std::printf("%-*s %-8s %-7s %s %-7s %-16s %-14s %s\n", width, c.base.c_str(), c.state.c_str(),
              Objects(c).c_str(), counts, Waiting(c).c_str(), PidText(Holders(c)).c_str(),
              creator.c_str(), c.changing ? "(changing too fast for one consistent look)" : "");
}

void PrintProblems(const ChannelView& c) {
  for (const std::string& p : Problems(c)) std::printf("  %s: %s\n", c.base.c_str(), p.c_str());
}

void PrintHeader(int width) {
  std::printf("%-*s %-8s %-7s %-7s %-5s %-4s %-7s %-16s %s\n", width, "CHANNEL", "STATE", "OBJECTS",
              "TO-READ", "FREE", "HELD", "WAITING", "HOLDERS", "CREATOR");
}

void PrintOthers(const std::vector<const ObjectFile*>& others) {
  if (others.empty()) return;
  std::printf("\nOther objects:\n");
  for (const ObjectFile* o : others) {
    // The joined holder text is a temporary that lives until the end of this statement, long
    // enough for printf to read it.
    std::printf("  %-12s %-40s %s%s\n", KindName(o->kind), o->name.c_str(),
                o->held ? ("held by " + PidText(o->holders)).c_str() : "not held",
                o->ours ? "" : " (not this user's, or not a file)");
  }
}

int Width(const std::vector<ChannelView>& channels) {
  // Starts at 20 so that short names still give a steady table; a longer name widens the column
  // for every row.
  int width = 20;
  for (const auto& c : channels) width = std::max(width, static_cast<int>(c.base.size()));
  return width;
}

int List(bool json) {
  const auto objects = ScanObjects();
  std::vector<const ObjectFile*> others;
  // Both results hold pointers into objects, so that vector must stay alive and unchanged until
  // printing is done.
  const auto channels = Channels(objects, &others);
  if (json) {
    std::string out = "{\"channels\":[";
    for (std::size_t i = 0; i < channels.size(); ++i) out += (i ? "," : "") + ChannelJson(channels[i], false);
    out += "],\"others\":[";
    for (std::size_t i = 0; i < others.size(); ++i) {
      const ObjectFile* o = others[i];
      out += std::string(i ? "," : "") + "{\"file\":" + Quoted(o->file) + ",\"kind\":\"" + KindName(o->kind) +
             "\",\"name\":" + Quoted(o->name) + ",\"held\":" + (o->held ? "true" : "false") +
             ",\"holders\":" + PidList(o->holders) + ",\"ours\":" + (o->ours ? "true" : "false") + "}";
    }
    std::printf("%s]}\n", out.c_str());
    return kOk;
  }
  if (channels.empty()) {
    std::printf("no channels\n");
  } else {
    PrintHeader(Width(channels));
    for (const auto& c : channels) PrintChannelLine(c, Width(channels));
    // Problems come after the last row, so that the table is not broken up.
    for (const auto& c : channels) PrintProblems(c);
  }
  PrintOthers(others);
  return kOk;
}

// Matches the whole name exactly. The pointer refers into the caller's vector, and null means no
// such channel.
const ChannelView* Find(const std::vector<ChannelView>& channels, const std::string& name) {
  for (const auto& c : channels) {
    if (c.base == name) return &c;
  }
  return nullptr;
}

// Prints one line per block when lengths are wanted, otherwise all block numbers on a single line.
void PrintStack(const char* title, const ChannelView& c, const Stack& stack, bool withLengths) {
  std::printf("%s (%zu, top first):", title, stack.blocks.size());
  if (stack.blocks.empty()) std::printf(" empty");
  std::printf("\n");
  for (std::uint32_t b : stack.blocks) {
    if (withLengths) {
      const std::uint32_t length = c.snapshot.length[b];
      const std::size_t shown = length < Snapshot::kPreviewBytes ? length : Snapshot::kPreviewBytes;
      // The dots show that the block claims more than the 16 bytes kept in the snapshot.
      std::printf("  block %3u  %4u bytes  %s%s\n", b, length, Hex(c.snapshot.preview[b], shown).c_str(),
                  length > shown ? "..." : "");
    }
  }
  if (!withLengths && !stack.blocks.empty()) {
    // Starts with one space and adds another before each number, which indents the line by two
    // like the block lines.
    std::string line = " ";
    for (std::uint32_t b : stack.blocks) line += " " + std::to_string(b);
    std::printf("%s\n", line.c_str());
  }
}

int Show(const std::string& name, bool json) {
  const auto objects = ScanObjects();
  // Null tells Channels not to collect the objects that belong to no channel, as they are not
  // shown here.
  const auto channels = Channels(objects, nullptr);
  const ChannelView* c = Find(channels, name);
  if (c == nullptr) {
    std::fprintf(stderr, "rychannel: no channel named '%s'\n", name.c_str());
    return kNotFound;
  }
  if (json) {
    std::printf("%s\n", ChannelJson(*c, true).c_str());
    return kOk;
  }
  PrintHeader(Width(channels));
  PrintChannelLine(*c, Width(channels));
  PrintProblems(*c);
  // std::pair turns the labels into plain character pointers, so that texts of different lengths
  // fit in one list.
  for (const auto& [label, o] : {std::pair{"filled event", c->filled}, std::pair{"avail event", c->avail},
                                 std::pair{"section", c->section}}) {
    if (o == nullptr) {
      std::printf("%-13s missing\n", label);
    } else {
      std::printf("%-13s %s  %s\n", label, o->file.c_str(),
                  o->held ? ("held by " + PidText(o->holders)).c_str() : "not held");
    }
  }
  if (c->haveSnapshot) {
    std::printf("written %llu, read %llu since the channel was made\n",
                static_cast<unsigned long long>(c->snapshot.written),
                static_cast<unsigned long long>(c->snapshot.read));
    PrintStack("filled stack", *c, c->stacks.filled, true);
    PrintStack("free stack", *c, c->stacks.free, false);
  }
  return kOk;
}

// The signal handler does nothing but set this flag, and volatile sig_atomic_t is the type a
// handler may portably write; Watch polls it.
volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// Prints the difference between successive samples: a written count that goes from 100 to 130
// shows as 30. Depth and free blocks are those of the latest sample.
int Watch(const std::string& name) {
  Snapshot snapshot;
  SectionState stacks;
  // This first sample proves that the channel is there and gives the counts from which the first
  // second is measured.
  if (!SampleSection(name, snapshot, stacks)) {
    std::fprintf(stderr, "rychannel: no channel named '%s'\n", name.c_str());
    return kNotFound;
  }
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  std::uint64_t written = snapshot.written, read = snapshot.read;
  auto next = std::chrono::steady_clock::now();
  while (g_stop == 0) {
    // The deadline moves on by exactly one second from the last deadline, not from now, so the
    // time spent sampling does not add up to a drift.
    next += std::chrono::seconds(1);
    // Sleeps in steps of 20 ms so that a stop signal is noticed quickly, not at the end of the
    // second.
    while (g_stop == 0 && std::chrono::steady_clock::now() < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Leaves without printing, since the counts would cover only part of a second.
    if (g_stop != 0) break;
    // The channel was there at the start, so a sample that fails now ends the watch with status 0,
    // not as an unknown name.
    if (!SampleSection(name, snapshot, stacks)) {
      std::fprintf(stderr, "rychannel: channel '%s' has gone\n", name.c_str());
      return kOk;
    }
    std::printf("Written: %llu\tRead: %llu\tDepth: %zu\tFree: %zu%s\n",
                static_cast<unsigned long long>(snapshot.written - written),
                static_cast<unsigned long long>(snapshot.read - read), stacks.filled.blocks.size(),
                stacks.free.blocks.size(), stacks.Damaged() ? "\t(does not add up)" : "");
    written = snapshot.written;
    read = snapshot.read;
  }
  return kOk;
}

// Clean calls this for each object it removes, would remove or fails to remove; the outcome is
// then a fixed word or the system's error text.
void Reported(const ObjectFile& o, const char* outcome) {
  std::printf("%s %s%s\n", outcome, o.file.c_str(), o.kind == Kind::Building ? " (left while being built)" : "");
}

int CleanUp(bool dryRun) {
  const auto objects = ScanObjects();
  std::size_t count = 0;
  // Uses the same test by which Clean passes over objects. The count comes from the scan, so an
  // object that was taken or vanished since then still counts and keeps the message below from
  // appearing.
  for (const auto& o : objects) count += (o.ours && !o.held) ? 1 : 0;
  const bool ok = Clean(objects, dryRun, Reported);
  if (count == 0) std::printf("nothing to remove\n");
  return ok ? kOk : kNotFound;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering lets each line of watch arrive at once even when the output is a pipe. It has
  // to be set before anything is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  bool json = false, dryRun = false, help = false, version = false;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--dry-run") {
      dryRun = true;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (a == "--") {
      // Everything after "--" is taken as a word, so "show -- -x" can reach a name that starts
      // with a dash. The inner loop uses up the arguments and thereby ends the outer one too.
      for (++i; i < argc; ++i) words.emplace_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage(("unknown option '" + a + "'").c_str());
    } else {
      words.push_back(a);
    }
  }
  // Help comes before the checks below, so it works without a command or beside a wrong one;
  // version follows in the same way.
  if (help) {
    std::printf("%s\n%s", kUsageText, kHelpText);
    return kOk;
  }
  if (version) {
    std::printf("rychannel %s\n", RY_VERSION);
    return kOk;
  }
  if (words.empty()) return Usage("which command?");
  const std::string& command = words[0];
  // The number counts the command itself, so "show NAME" makes 2. An unknown command gets 1 here
  // but is refused before that matters.
  const std::size_t wanted = (command == "show" || command == "watch") ? 2 : 1;
  if (command != "list" && command != "show" && command != "watch" && command != "clean") {
    return Usage(("unknown command '" + command + "'").c_str());
  }
  if (words.size() != wanted) {
    return Usage(wanted == 2 ? (command + " wants one NAME").c_str() : (command + " takes no NAME").c_str());
  }
  if (json && command != "list" && command != "show") return Usage("--json goes with list and show");
  if (dryRun && command != "clean") return Usage("--dry-run goes with clean");
  if (command == "list") return List(json);
  if (command == "show") return Show(words[1], json);
  if (command == "watch") return Watch(words[1]);
  // Only clean is left, as unknown commands were refused above.
  return CleanUp(dryRun);
}
