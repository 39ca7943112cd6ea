// The process-wide registry of open files.
//
// Ownership: the one ryIO_FileManager is a global built before main and destroyed at exit
// (core/startup_order.h); code reaches it through Instance(). Its open-file list and its tree of
// files by name each hold one reference on their members; the tree also owns the factory its
// records come from (64 to a batch). It owns its file event. Both containers stay empty in this
// framework.
#pragma once

#include <cstring>

#include "core/factory.h"
#include "core/link.h"
#include "core/lock.h"
#include "core/node.h"
#include "core/singleton.h"
#include "core/string.h"
#include "core/tree.h"
#include "pal/types.h"

// The record of one open file: a pooled object that can be both in the open-file list and in
// the tree of files by name. What it records lies outside this framework.
class ryIO_OpenFile : public ryNode<ryString, ryFObject> {};

class ryIO_FileManager : public rySingleton<ryIO_FileManager> {
 public:
  using OpenFiles = ryLink<ryIO_OpenFile, ryObject>;
  using FilesByName = ryFBsp<ryString, ryIO_OpenFile>;

  // Publishes the instance, initialises the lock, builds the list and the tree empty (the
  // tree's factory makes no batch until asked) and creates the file event: unnamed,
  // auto-reset, not signalled.
  ryIO_FileManager() noexcept;
  // Detaches every open file, clears the tree, closes the event; then the tree (with its
  // factory), the list and the lock go, and the instance is cleared.
  ~ryIO_FileManager() override;

  // For tests and diagnostics.
  pal::HANDLE FileEvent() const noexcept { return event_; }
  OpenFiles& Files() noexcept { return files_; }
  FilesByName& ByName() noexcept { return byName_; }

 private:
  ryCriticalSection lock_;
  OpenFiles files_;
  FilesByName byName_;
  pal::HANDLE event_;
};
