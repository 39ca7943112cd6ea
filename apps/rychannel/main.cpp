// rychannel: shows the shared-memory channels of this user and what state they are in, and
// removes what no live process holds any more. See README.md beside this file.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <ctime>
#include <tuple>
#include <thread>
#include <vector>

#include "apps/common/standard_output.h"
#include "apps/common/version.h"
#include "apps/rychannel/shm_objects.h"

namespace {

using namespace rychannel;

// The command line is parsed into one command, which looks at the shared-memory objects and prints
// the result as text or JSON. list, show and clean start from one scan: list and show group it
// into channels, and clean hands it on for removal. watch instead samples one channel's section
// again and again and prints the differences. The JSON and text halves share the helpers that
// decide holders, waiting sides and problems, so both forms agree. main wraps the run: descriptors
// are reserved first, and an output failure at the end replaces the command's status.
constexpr int kOk = 0;
constexpr int kNotFound = 1;  // show/watch: no such channel; clean: a removal failed
constexpr int kUsage = 2;
constexpr int kNoOutput = 3;  // standard output could not be written (closed, full)

// Printed after the message of a usage error, on standard error, and ahead of kHelpText on
// standard output for --help.
const char kUsageText[] =
    "usage: rychannel list [--json]\n"
    "       rychannel show NAME [--json]\n"
    "       rychannel watch NAME [--json] [--interval SECONDS] [--count N]\n"
    "       rychannel clean [NAME] [--dry-run]\n"
    "       rychannel --help | --version\n";

// The options, their limits and the exit statuses are told here in prose only. A change to the
// constants above or to the parsing in Run has to be made here as well.
const char kHelpText[] =
    "Shows the shared-memory channels of this user (the platform's named objects under\n"
    "/dev/shm) and removes what no live process holds.\n"
    "\n"
    "  list             every channel: its objects, holders, blocks to read and free, who\n"
    "                   waits, and its state: live (held), stale (nobody holds it) or\n"
    "                   damaged (its stacks do not add up); other objects after them\n"
    "  show NAME        the same for one channel, with the contents of both stacks\n"
    "  watch NAME       a header, then at once a line with the counts so far, then one line\n"
    "                   a second: the time, messages written and read in that second, the\n"
    "                   depth (blocks to read) and the free blocks; Ctrl-C stops it\n"
    "  clean [NAME]     removes every object of this user that no process holds (with NAME:\n"
    "                   only that channel's), and says which; never one that a live process\n"
    "                   holds\n"
    "  --json           list and show: one JSON document on standard output; watch: one JSON\n"
    "                   object a line\n"
    "  --interval S     watch: a line every S seconds (default 1)\n"
    "  --count N        watch: stop after N lines after the first (status 0)\n"
    "  --dry-run        clean: only say what would be removed\n"
    "\n"
    "Looking changes nothing: rychannel takes no lock, and keeps nothing open once it has\n"
    "looked. Options may come in any order.\n"
    "\n"
    "Exit status: 0 done (watch: stopped by Ctrl-C or SIGTERM); 1 no channel of that NAME\n"
    "(show, watch: also when the channel goes while watched), or an object could not be\n"
    "removed (clean); 2 usage error; 3 the output could not be written.\n";

// Returns the status so that a caller can end with "return Usage(...)" and stop parsing there.
int Usage(const char* message) {
  std::fprintf(stderr, "rychannel: %s\n%s", message, kUsageText);
  return kUsage;
}

// ---- JSON --------------------------------------------------------------------------------

// The length of the well-formed UTF-8 sequence at p (n bytes left) and its code point, or 0
// when the bytes there are not one (a stray byte, an overlong form, a surrogate).
std::size_t Utf8Sequence(const unsigned char* p, std::size_t n, std::uint32_t& code) {
  // p[0] is read before n is looked at, so n must be at least 1; both callers loop only while
  // bytes are left.
  const unsigned char c = p[0];
  std::size_t length;
  std::uint32_t min;
  if (c < 0x80) {
    code = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    // The lead byte gives the length, the top bits of the code point and the least value that
    // needs that length. The least value is what later exposes an overlong form.
    length = 2, min = 0x80, code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is refused before its missing bytes would be read.
  if (n < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 2 * 64 + 2 = 130, then
    // 130 * 64 + 44 = 8364, which is U+20AC.
    code = (code << 6) | (p[i] & 0x3F);
  }
  // C0 AF decodes to 0x2F, below the 0x80 that two bytes require, and so is refused. The upper
  // bound is needed too, since a lead byte such as F5 passes the mask test but leads beyond
  // 0x10FFFF.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// A control character, C0 or C1 (and DEL): what a terminal may act on.
bool IsControl(std::uint32_t code) { return code < 0x20 || (code >= 0x7F && code < 0xA0); }

// A JSON string of a name. Names are bytes: well-formed UTF-8 is kept as it is (control
// characters escaped), and a byte that is not part of one is given as U+FFFD, so that the
// document is valid whatever the bytes are.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t code = 0;
    const std::size_t n = Utf8Sequence(p + i, s.size() - i, code);
    // Only one byte is skipped, so decoding picks up again at the next one: E2 82 followed by "A"
    // gives two replacement characters and then the A, which is not swallowed.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (IsControl(code)) {
      char buffer[8];
      // Control codes are below 0xA0, so four hex digits are enough, and the six characters and
      // the terminator fit the buffer.
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(code));
      out += buffer;
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out + "\"";
}

// A name for the terminal: names under /dev/shm are anybody's to choose, so control characters
// (escape sequences, a newline that would start a forged row), backslashes and bytes that are
// not UTF-8 are written as \xHH; everything else as it is.
std::string Printable(const std::string& s) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t code = 0;
    std::size_t n = Utf8Sequence(p + i, s.size() - i, code);
    // The backslash is escaped as well, so that a name holding the four characters \x0a cannot be
    // mistaken for one holding a real newline: the first prints as \x5cx0a, the second as \x0a.
    if (n != 0 && !IsControl(code) && code != '\\') {
      out.append(s, i, n);
    } else {
      // A byte that starts no valid sequence is escaped alone. A well-formed control character is
      // escaped byte by byte over its whole length, so C2 9B becomes \xc2\x9b.
      if (n == 0) n = 1;
      for (std::size_t k = 0; k < n; ++k) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\x%02x", p[i + k]);
        out += buffer;
      }
    }
    i += n;
  }
  return out;
}

// A JSON array of numbers, [] when there are none. PidText is the counterpart for the terminal.
std::string PidList(const std::vector<pid_t>& pids) {
  std::string out = "[";
  for (std::size_t i = 0; i < pids.size(); ++i) out += (i ? "," : "") + std::to_string(pids[i]);
  return out + "]";
}

// These words go into list's JSON unescaped as well as into the text, so they must stay free of
// quotes and backslashes, and changing one changes what readers of the JSON see.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::Event: return "event";
    case Kind::Section: return "section";
    case Kind::Building: return "being built";
  }
  return "?";
}

// A missing object is given as {"exists":false} with no other field, so a reader of the document
// has to look at "exists" first.
std::string ObjectJson(const ObjectFile* o) {
  if (o == nullptr) return "{\"exists\":false}";
  return "{\"exists\":true,\"file\":" + Quoted(o->file) + ",\"held\":" + (o->held ? "true" : "false") +
         ",\"holders\":" + PidList(o->holders) + ",\"size\":" + std::to_string(o->size) + "}";
}

// Two digits a byte, the high half first: 0x2f gives "2f".
std::string Hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// A message's first bytes as text: printable ASCII as it is, every other byte as '.'.
std::string Text(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
  return out;
}

// With lengths, each block is an object with its length and first bytes; without, it is just its
// number. Blocks come in the order of the walk, which PrintStack labels as top first.
std::string StackJson(const ChannelView& c, const Stack& stack, bool withLengths) {
  std::string out = "[";
  for (std::size_t i = 0; i < stack.blocks.size(); ++i) {
    const std::uint32_t b = stack.blocks[i];
    out += i ? "," : "";
    if (!withLengths) {
      out += std::to_string(b);
      continue;
    }
    const std::uint32_t length = c.snapshot.length[b];
    // The snapshot keeps only the first kPreviewBytes of a message, so the length is cut to that
    // before the preview is read. "length" still reports the full figure, and a reader can tell
    // from it that the bytes shown are not the whole message.
    const std::size_t shown = length < Snapshot::kPreviewBytes ? length : Snapshot::kPreviewBytes;
    out += "{\"block\":" + std::to_string(b) + ",\"length\":" + std::to_string(length) +
           ",\"first_bytes\":\"" + Hex(c.snapshot.preview[b], shown) + "\",\"first_text\":" +
           Quoted(Text(c.snapshot.preview[b], shown)) + "}";
  }
  return out + "]";
}

// What is wrong with a channel: its stacks' problems (unless the look was torn by a live
// channel moving under it) and its events'.
std::vector<std::string> Problems(const ChannelView& c) {
  std::vector<std::string> out;
  // Only the stacks' problems depend on a steady look; an invalid event is reported even while the
  // channel is changing.
  if (!c.changing) out = c.stacks.problems;
  for (const auto* e : {&c.filledEvent, &c.availEvent}) {
    if (*e && !(*e)->valid) out.push_back((*e)->problem);
  }
  return out;
}

// The processes that hold at least one of the three objects, each once and in rising order. With
// the filled event held by 30 and 10 and the section by 10, the result is 10, 30.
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

// A side's process as record 0 names it: {"pid": N, "alive": bool}, or null when it names none
// (a foreign peer, or a side that closed).
std::string RoleJson(ryChannel::Peer peer, pid_t pid) {
  if (pid == 0) return "null";
  return "{\"pid\":" + std::to_string(pid) + ",\"alive\":" +
         (peer == ryChannel::Peer::Present ? "true" : "false") + "}";
}

// A side waits while a thread sleeps on its event, unless that side is known to have gone (a
// killed waiter never takes itself off the event's count).
bool ReaderWaiting(const ChannelView& c) {
  return c.filledEvent && c.filledEvent->waiters > 0 && c.reader != ryChannel::Peer::Gone;
}
// The mirror of ReaderWaiting: a writer sleeps on the avail event, a reader on the filled one.
bool WriterWaiting(const ChannelView& c) {
  return c.availEvent && c.availEvent->waiters > 0 && c.writer != ryChannel::Peer::Gone;
}

// The sides that live, whose hands the blocks on neither stack are in (however many: see
// section_view.h); none when no block is in hand.
struct LiveHands {
  bool reader = false, writer = false;
  bool Any() const { return reader || writer; }
};
// When both sides live, both are named: the held count does not say which of them has a given
// block. An empty result has two meanings, no block in hand or no live side, so Show looks at the
// count again before it speaks of a writer that died.
LiveHands InHandOf(const ChannelView& c) {
  if (!c.haveSnapshot || c.stacks.held == 0) return {};
  return {c.reader == ryChannel::Peer::Present, c.writer == ryChannel::Peer::Present};
}

std::string HandsJson(const LiveHands& live) {
  if (live.reader && live.writer) return "[\"reader\",\"writer\"]";
  return live.reader ? "[\"reader\"]" : live.writer ? "[\"writer\"]" : "[]";
}

// The version of the JSON documents' layout, raised when a field changes meaning or goes.
constexpr int kJsonSchema = 2;

// The text must begin with a single "{" followed directly by the first field, since Show drops
// that character to put the schema number in front.
std::string ChannelJson(const ChannelView& c, bool stacks) {
  // The name goes through Quoted because it may hold any bytes. The state is put in as it is, so
  // it has to remain a plain word.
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
  out += ",\"reader\":" + RoleJson(c.reader, c.readerPid) + ",\"writer\":" + RoleJson(c.writer, c.writerPid);
  out += std::string(",\"reader_waiting\":") + (ReaderWaiting(c) ? "true" : "false");
  out += std::string(",\"writer_waiting\":") + (WriterWaiting(c) ? "true" : "false");
  // Without a snapshot the counts are null and not 0, so that a section that could not be looked
  // into is not taken for an empty channel. The lambda is generic because the counts have
  // different integer types.
  auto number = [&](auto value) { return c.haveSnapshot ? std::to_string(value) : std::string("null"); };
  out += ",\"to_read\":" + number(c.stacks.filled.blocks.size()) +
         ",\"free\":" + number(c.stacks.free.blocks.size()) + ",\"in_hand\":" + number(c.stacks.held) +
         ",\"in_hand_of\":" + (c.haveSnapshot ? HandsJson(InHandOf(c)) : std::string("null")) +
         ",\"written\":" + number(c.snapshot.written) + ",\"read\":" + number(c.snapshot.read);
  out += std::string(",\"changing\":") + (c.changing ? "true" : "false");
  std::string problems;
  for (const std::string& p : Problems(c)) problems += (problems.empty() ? "" : ",") + Quoted(p);
  out += ",\"problems\":[" + problems + "]";
  // Only show asks for the stacks' contents; list leaves both keys out.
  if (stacks) {
    out += ",\"filled_stack\":" + (c.haveSnapshot ? StackJson(c, c.stacks.filled, true) : "null");
    out += ",\"free_stack\":" + (c.haveSnapshot ? StackJson(c, c.stacks.free, false) : "null");
  }
  return out + "}";
}

// ---- text --------------------------------------------------------------------------------

std::string PidText(const std::vector<pid_t>& pids) {
  if (pids.empty()) return "-";
  std::string out;
  for (pid_t p : pids) out += (out.empty() ? "" : ",") + std::to_string(p);
  return out;
}

// A channel's holders, the reader marked "(r)" and the writer "(w)" as the section names them.
std::string HolderText(const ChannelView& c, const std::vector<pid_t>& pids) {
  if (pids.empty()) return "-";
  std::string out;
  for (pid_t p : pids) {
    out += (out.empty() ? "" : ",") + std::to_string(p);
    if (p == c.readerPid && c.reader == ryChannel::Peer::Present) out += "(r)";
    if (p == c.writerPid && c.writer == ryChannel::Peer::Present) out += "(w)";
  }
  return out;
}

// "reader", "writer", "reader,writer" or "-" when neither waits.
std::string Waiting(const ChannelView& c) {
  std::string out;
  if (ReaderWaiting(c)) out = "reader";
  if (WriterWaiting(c)) out += out.empty() ? "writer" : ",writer";
  return out.empty() ? "-" : out;
}

// Each object has its fixed place, so a gap shows which one is missing: "f-s" is a channel without
// its avail event.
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
    // The widths here, those in the branch below and those in PrintHeader have to match, or the
    // columns no longer line up.
    std::snprintf(counts, sizeof counts, "%-7zu %-5zu %-4u", c.stacks.filled.blocks.size(),
                  c.stacks.free.blocks.size(), c.stacks.held);
  } else {
    std::snprintf(counts, sizeof counts, "%-7s %-5s %-4s", "-", "-", "-");
  }
  std::string creator = "-";
  if (c.creator) creator = std::to_string(*c.creator) + (c.creatorAlive ? " (alive)" : " (gone)");
  // The width is passed in as an argument for the "*". It comes from Width, which measures the
  // escaped name in bytes, the same unit in which printf pads.
  std::printf("%-*s %-8s %-7s %s %-7s %-16s %-14s %s\n", width, Printable(c.base).c_str(), c.state.c_str(),
              Objects(c).c_str(), counts, Waiting(c).c_str(), HolderText(c, Holders(c)).c_str(),
              creator.c_str(), c.changing ? "(changing too fast for one consistent look)" : "");
}

void PrintProblems(const ChannelView& c) {
  for (const std::string& p : Problems(c)) std::printf("  %s: %s\n", Printable(c.base).c_str(), p.c_str());
}

void PrintHeader(int width) {
  std::printf("%-*s %-8s %-7s %-7s %-5s %-4s %-7s %-16s %s\n", width, "CHANNEL", "STATE", "OBJECTS",
              "TO-READ", "FREE", "HELD", "WAITING", "HOLDERS", "CREATOR");
}

// Prints nothing at all when there are no such objects, not even the heading.
void PrintOthers(const std::vector<const ObjectFile*>& others) {
  if (others.empty()) return;
  std::printf("\nOther objects:\n");
  for (const ObjectFile* o : others) {
    // The temporary strings behind these c_str() calls live until printf has returned; storing
    // such a pointer first would leave it dangling.
    std::printf("  %-12s %-40s %s%s\n", KindName(o->kind), Printable(o->name).c_str(),
                o->held ? ("held by " + PidText(o->holders)).c_str() : "not held",
                o->ours ? "" : " (not this user's, or not a file)");
  }
}

// The widest name decides, with 20 as the least. It is measured after Printable, since an escaped
// byte takes four characters where the name has one.
int Width(const std::vector<ChannelView>& channels) {
  int width = 20;
  for (const auto& c : channels) width = std::max(width, static_cast<int>(Printable(c.base).size()));
  return width;
}

// A damaged channel is shown in the output but does not change the status: both ways out return
// kOk.
int List(bool json) {
  // The channels and the others refer to objects by pointer, so the scan is kept in a local that
  // lives as long as they are used.
  const auto objects = ScanObjects();
  std::vector<const ObjectFile*> others;
  const auto channels = Channels(objects, &others);
  if (json) {
    std::string out = "{\"schema\":" + std::to_string(kJsonSchema) + ",\"channels\":[";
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
    // Problems come after the whole table, so that their lines do not break up its rows.
    for (const auto& c : channels) PrintProblems(c);
  }
  PrintOthers(others);
  return kOk;
}

// Compares the raw bytes of the name, not the escaped form that list prints. The result points
// into the vector and is good only as long as that is left alone; nullptr means no such channel.
const ChannelView* Find(const std::vector<ChannelView>& channels, const std::string& name) {
  for (const auto& c : channels) {
    if (c.base == name) return &c;
  }
  return nullptr;
}

// The filled stack gets a line for each block with its length and first bytes. The free stack,
// whose blocks hold nothing to read, is given as numbers on a single line.
void PrintStack(const char* title, const ChannelView& c, const Stack& stack, bool withLengths) {
  std::printf("%s (%zu, top first):", title, stack.blocks.size());
  if (stack.blocks.empty()) std::printf(" empty");
  std::printf("\n");
  for (std::uint32_t b : stack.blocks) {
    if (withLengths) {
      const std::uint32_t length = c.snapshot.length[b];
      const std::size_t shown = length < Snapshot::kPreviewBytes ? length : Snapshot::kPreviewBytes;
      // The dots stand only where the message is longer than what the preview holds.
      std::printf("  block %3u  %4u bytes  %-32s  |%s|%s\n", b, length, Hex(c.snapshot.preview[b], shown).c_str(),
                  Text(c.snapshot.preview[b], shown).c_str(), length > shown ? "..." : "");
    }
  }
  if (!withLengths && !stack.blocks.empty()) {
    std::string line = " ";
    for (std::uint32_t b : stack.blocks) line += " " + std::to_string(b);
    std::printf("%s\n", line.c_str());
  }
}

int Show(const std::string& name, bool json) {
  const auto objects = ScanObjects();
  const auto channels = Channels(objects, nullptr);
  const ChannelView* c = Find(channels, name);
  if (c == nullptr) {
    std::fprintf(stderr, "rychannel: no channel named '%s'\n", Printable(name).c_str());
    return kNotFound;
  }
  if (json) {
    // The + 1 skips the opening brace of the channel's object, so that its fields follow the
    // schema in the same object: {"schema":2,"name":...}.
    std::printf("{\"schema\":%d,%s\n", kJsonSchema, ChannelJson(*c, true).c_str() + 1);
    return kOk;
  }
  PrintHeader(Width(channels));
  PrintChannelLine(*c, Width(channels));
  PrintProblems(*c);
  for (const auto& [label, o] : {std::pair{"filled event", c->filled}, std::pair{"avail event", c->avail},
                                 std::pair{"section", c->section}}) {
    if (o == nullptr) {
      std::printf("%-13s missing\n", label);
    } else {
      std::printf("%-13s %s  %s\n", label, Printable(o->file).c_str(),
                  o->held ? ("held by " + PidText(o->holders)).c_str() : "not held");
    }
  }
  for (const auto& [label, peer, pid] : {std::tuple{"reader", c->reader, c->readerPid},
                                          std::tuple{"writer", c->writer, c->writerPid}}) {
    // Pid 0 means the section names no process for that side, so there is no line for it.
    if (pid == 0) continue;
    std::printf("%-13s %d (%s)\n", label, static_cast<int>(pid),
                peer == ryChannel::Peer::Present ? "alive" : "gone");
  }
  // Blocks on neither stack are in a side's hands: while that side lives, however many; what a
  // writer that died held is no damage either, the next writer or the reader gives it back.
  const LiveHands live = InHandOf(*c);
  const bool writerDied = c->writerPid != 0 && c->writer == ryChannel::Peer::Gone;
  // With 3 blocks held, a live reader and a dead writer, this names both, because the 3 may be
  // split between them, and the next part adds how the dead writer's share comes back.
  if (live.Any()) {
    std::printf("%u block(s) on neither stack: in the hands of %s (taken off one stack, not yet put\n"
                "on the other)\n", c->stacks.held,
                live.writer ? (live.reader ? "the reader and the writer" : "the writer")
                            : (writerDied ? "the reader and of the writer that died" : "the reader"));
  }
  // The count is tested again because live is also empty when blocks are held but no side lives.
  // In that case the dead writer is the one to name, and the last branch does so.
  if (c->haveSnapshot && c->stacks.held > 0 && writerDied) {
    if (live.reader) {
      std::printf("what the writer that died held is given back when a writer opens or the reader next\n"
                  "asks after its writer\n");
    } else {
      std::printf("%u block(s) on neither stack: in the hand of the writer that died (given back when a\n"
                  "writer opens or the reader next asks after its writer)\n", c->stacks.held);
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

// A signal handler may do very little; writing a flag of this type is allowed, and Watch's loops
// look at it.
volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// The time of day, for watch's lines.
std::string Now() {
  const std::time_t t = std::time(nullptr);
  // localtime_r writes into the caller's own struct, not into storage shared within the process.
  // The result is local time, whereas watch's JSON gives seconds since the epoch.
  std::tm local {};
  localtime_r(&t, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local);
  return buffer;
}

bool OutputFailed() { return !ryapp::OutputWritten(); }

// The defaults hold for options that are not given. Run fills in interval and count while it
// parses, and json once the options are known to suit the command.
struct WatchOptions {
  bool json = false;
  double intervalSeconds = 1.0;
  long count = -1;  // lines after the first; -1: until stopped
};

int Watch(const std::string& name, const WatchOptions& options) {
  Snapshot snapshot;
  SectionState stacks;
  // The first sample does two jobs: it finds out whether the channel is there, and it gives the
  // totals from which the first interval is measured.
  if (!SampleSection(name, snapshot, stacks)) {
    std::fprintf(stderr, "rychannel: no channel named '%s'\n", Printable(name).c_str());
    return kNotFound;
  }
  struct sigaction stop {};
  // The handlers go in only once the channel is found. From here on Ctrl-C and SIGTERM end the
  // loop, and the command returns kOk.
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  // The message counts are arguments, because they are totals in the first line and differences
  // later. Depth, free and adds_up come from stacks, captured by reference, and so belong to the
  // latest sample.
  auto line = [&](std::uint64_t written, std::uint64_t read, bool soFar) {
    if (options.json) {
      std::printf("{\"schema\":%d,\"name\":%s,\"time\":%lld,\"so_far\":%s,\"written\":%llu,"
                  "\"read\":%llu,\"depth\":%zu,\"free\":%zu,\"adds_up\":%s}\n",
                  kJsonSchema, Quoted(name).c_str(), static_cast<long long>(std::time(nullptr)),
                  soFar ? "true" : "false", static_cast<unsigned long long>(written),
                  static_cast<unsigned long long>(read), stacks.filled.blocks.size(),
                  stacks.free.blocks.size(), stacks.Damaged() ? "false" : "true");
    } else {
      std::printf("%s\tWritten: %llu\tRead: %llu\tDepth: %zu\tFree: %zu%s%s\n", Now().c_str(),
                  static_cast<unsigned long long>(written), static_cast<unsigned long long>(read),
                  stacks.filled.blocks.size(), stacks.free.blocks.size(),
                  stacks.Damaged() ? "\t(does not add up)" : "", soFar ? "\t(so far)" : "");
    }
    // Asked after each line, so that watch ends with kNoOutput and does not go on sampling for an
    // output that takes nothing.
    return !OutputFailed();
  };
  if (!options.json) {
    std::printf("channel %s: messages written and read in each interval, blocks to read (depth) and free\n",
                Printable(name).c_str());
  }
  if (!line(snapshot.written, snapshot.read, true)) return kNoOutput;
  // The totals of the previous sample: if written was 100 and is 130 an interval later, that line
  // shows 30.
  std::uint64_t written = snapshot.written, read = snapshot.read;
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options.intervalSeconds));
  auto next = std::chrono::steady_clock::now();
  // With a count of 0 the loop is not entered, and only the "so far" line appears.
  for (long lines = 0; g_stop == 0 && (options.count < 0 || lines < options.count); ++lines) {
    // The deadline moves on from the previous deadline, not from now, so the time spent sampling
    // and printing does not add up to a drift.
    next += interval;
    while (g_stop == 0 && std::chrono::steady_clock::now() < next) {
      // Sleeping in short steps lets a stop be noticed after about 20 ms even with an interval of
      // hours. With an interval below 20 ms, lines that have fallen behind follow without a sleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stopped in the middle of an interval: no line is printed for the unfinished part.
    if (g_stop != 0) break;
    if (!SampleSection(name, snapshot, stacks)) {
      std::fprintf(stderr, "rychannel: channel '%s' has gone\n", Printable(name).c_str());
      return kNotFound;
    }
    if (!line(snapshot.written - written, snapshot.read - read, false)) return kNoOutput;
    written = snapshot.written;
    read = snapshot.read;
  }
  return kOk;
}

// Handed to Clean as its callback; the outcome words are Clean's, and the file name is escaped
// here.
void Reported(const ObjectFile& o, const char* outcome) {
  std::printf("%s %s%s\n", outcome, Printable(o.file).c_str(), o.kind == Kind::Building ? " (left while being built)" : "");
}

int CleanUp(bool dryRun, const std::string* name) {
  auto objects = ScanObjects();
  if (name != nullptr) {  // only the three objects of that channel
    // Whole names are compared, so "demo" picks demo_evt_filled, demo_evt_avail and demo_mem and
    // leaves demo2_mem alone.
    std::erase_if(objects, [&](const ObjectFile& o) {
      return o.name != *name + "_evt_filled" && o.name != *name + "_evt_avail" && o.name != *name + "_mem";
    });
    // Nothing of that name exists, which is an error. A channel that exists but is held passes
    // this test and ends in "nothing to remove" with status 0, unless Clean reports a failure.
    if (objects.empty()) {
      std::fprintf(stderr, "rychannel: no channel named '%s'\n", Printable(*name).c_str());
      return kNotFound;
    }
  }
  std::size_t count = 0;
  // Counts what the scan found to be this user's and unheld, whether or not Clean then succeeds. A
  // failed removal is therefore told by the status and not by "nothing to remove".
  for (const auto& o : objects) count += (o.ours && !o.held) ? 1 : 0;
  const bool ok = Clean(objects, dryRun, Reported);
  if (count == 0) std::printf("nothing to remove\n");
  return ok ? kOk : kNotFound;
}

}  // namespace

// Declared ahead because main stands before it.
int Run(int argc, char** argv);

int main(int argc, char** argv) {
  // Before anything is opened: no object file that rychannel looks into may become standard
  // output.
  ryapp::ReserveStandardDescriptors();
  const int status = Run(argc, argv);
  // The check runs after the command, and its failure outranks whatever Run returned, a usage
  // error included.
  return ryapp::CheckOutput("rychannel") ? status : kNoOutput;
}

int Run(int argc, char** argv) {
  // Line buffering makes each of watch's lines leave at once even into a pipe or file, where
  // stdout would otherwise be buffered in blocks. It has to be set before anything is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  bool json = false, dryRun = false, help = false, version = false;
  bool intervalGiven = false, countGiven = false;
  WatchOptions watch;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--interval" || a == "--count") {
      if (i + 1 >= argc) return Usage((a + " wants a value").c_str());
      // The next argument is taken as the value whatever it looks like. Only this two-word form is
      // known: "--count=5" ends up as an unknown option.
      const char* value = argv[++i];
      char* end = nullptr;
      // strtod and strtol report an out-of-range value through errno but do not clear it on
      // success, so an old error would otherwise be taken for theirs.
      errno = 0;
      if (a == "--interval") {
        watch.intervalSeconds = std::strtod(value, &end);
        intervalGiven = true;
        // The range is tested in the positive and then negated so that "nan", which strtod
        // accepts, is refused: its comparisons are false. Text left after the number, as in "5s",
        // is caught by *end.
        if (*end != '\0' || errno != 0 || !(watch.intervalSeconds >= 0.01 && watch.intervalSeconds <= 86400)) {
          return Usage("--interval wants seconds from 0.01 to 86400");
        }
      } else {
        watch.count = std::strtol(value, &end, 10);
        countGiven = true;
        if (*end != '\0' || errno != 0 || watch.count < 0) return Usage("--count wants a number of lines");
      }
    } else if (a == "--json") {
      json = true;
    } else if (a == "--dry-run") {
      dryRun = true;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (a == "--") {
      // After "--" the rest are plain words, which is how a channel whose name begins with a dash
      // can be given: show -- -x.
      for (++i; i < argc; ++i) words.emplace_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage(("unknown option '" + a + "'").c_str());
    } else {
      words.push_back(a);
    }
  }
  // Help comes before version and before any check of the command, so it works without one. A bad
  // option or value has already returned during the parsing.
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
  const std::size_t wanted = (command == "show" || command == "watch") ? 2 : 1;
  if (command != "list" && command != "show" && command != "watch" && command != "clean") {
    return Usage(("unknown command '" + command + "'").c_str());
  }
  // clean takes an optional name, so it has its own test; the other commands need an exact number
  // of words, counting the command itself.
  if (command == "clean" ? words.size() > 2 : words.size() != wanted) {
    return Usage(wanted == 2 ? (command + " wants one NAME").c_str()
                             : (command + (command == "clean" ? " takes at most one NAME" : " takes no NAME")).c_str());
  }
  // Options are accepted in any order, so whether they suit the command can only be judged here,
  // after the whole line has been read.
  if (json && command == "clean") return Usage("--json goes with list, show and watch");
  if (dryRun && command != "clean") return Usage("--dry-run goes with clean");
  if ((intervalGiven || countGiven) && command != "watch") return Usage("--interval and --count go with watch");
  if (command == "list") return List(json);
  if (command == "show") return Show(words[1], json);
  watch.json = json;
  if (command == "watch") return Watch(words[1], watch);
  // The pointer refers into words, which outlives the call; null means every channel.
  return CleanUp(dryRun, words.size() == 2 ? &words[1] : nullptr);
}
