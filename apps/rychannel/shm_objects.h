// The platform's named objects as rychannel finds them under /dev/shm, grouped into channels,
// with their holders; and the removal of objects nobody holds.
//
// Looking changes nothing: files are opened read-only, no lock is taken (whether an object is
// held is asked with F_OFD_GETLK, a question), sections are mapped read-only and only copied
// from, and every descriptor is closed before the call returns, so nothing here keeps a name
// alive. Removal (Clean) takes, without waiting, the write lock that the platform's own
// reclaiming takes: it is granted only while nobody holds the object, so no holder ever waits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/rychannel/section_view.h"

namespace rychannel {

enum class Kind { Event, Section, Building };

struct ObjectFile {
  std::string file;  // the file name in /dev/shm ("ryfw.evt.IPC_..._evt_filled")
  Kind kind = Kind::Event;
  std::string name;  // the object's name (the file name less its prefix)
  bool ours = false;  // a regular file of this user: the only kind rychannel reads or removes
  bool held = false;  // some handle holds it (its holder's lock is there)
  std::vector<pid_t> holders;  // the processes seen holding it (where /proc shows them)
  std::uint64_t size = 0;
};

// Every file with the platform's prefix, sorted by name, with holders.
std::vector<ObjectFile> ScanObjects();

struct ChannelView {
  std::string base;
  const ObjectFile* filled = nullptr;
  const ObjectFile* avail = nullptr;
  const ObjectFile* section = nullptr;
  std::optional<pid_t> creator;  // from a name of the form IPC_<pid>_<tid>_<n>
  bool creatorAlive = false;
  std::optional<EventState> filledEvent, availEvent;
  bool haveSnapshot = false;
  Snapshot snapshot;
  SectionState stacks;
  // Held, and no consistent snapshot could be taken: the words kept changing under the copy.
  // `stacks` is then the last look, and its problems are those of a torn copy, not damage.
  bool changing = false;
  // Who reads and who writes, from record 0: what became of each, and its process id (0 when
  // the section names none: a foreign peer, or a side that closed).
  ryChannel::Peer reader = ryChannel::Peer::Unknown, writer = ryChannel::Peer::Unknown;
  pid_t readerPid = 0, writerPid = 0;
  std::string state;      // "live", "stale" or "damaged"
  bool Held() const;
};

// Groups the objects into channels (base + "_evt_filled", "_evt_avail", "_mem") and reads each
// one's state. Objects that belong to no channel are left in `others`.
std::vector<ChannelView> Channels(const std::vector<ObjectFile>& objects,
                                  std::vector<const ObjectFile*>* others);

// One look at the section of channel `base`, for `watch`: false when it does not exist (any
// more).
bool SampleSection(const std::string& base, Snapshot& snapshot, SectionState& stacks);

// Removes the objects of this user that nobody holds (dryRun: only says which). Calls report
// for each with the outcome: "removed", "would remove", or an error text. False when a removal
// failed.
bool Clean(const std::vector<ObjectFile>& objects, bool dryRun,
           void (*report)(const ObjectFile&, const char* outcome));

}  // namespace rychannel
