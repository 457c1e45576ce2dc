// The replay of recorded file-system calls on traces written by hand: how
// descriptors, offsets, links, processes and the three crash models are
// followed, and that a call the replay cannot follow is reported, never
// passed over.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/crash_replay.h"
#include "support/files.h"

namespace {

using zq_test::CrashModel;
using zq_test::CrashReplay;
using zq_test::FileSystemModel;
using zq_test::TreeEntry;
using zq_test::TreeState;

// A string argument as strace -xx prints it.
std::string Hex(const std::string& bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out = "\"";
  // Each byte becomes \xHH with the high nibble first: 'n' (110) gives 110>>4 = 6 and 110&15 = 14,
  // so \x6e. The whole string is wrapped in double quotes, as strace -xx prints it.
  for (unsigned char c : bytes) {
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out + "\"";
}

// The root /r holds slotA/doc ("old"), an empty directory slotB, and the
// link app -> /r/slotA, all of it on the disk.
FileSystemModel Snapshot() {
  // Every Create passes the same error string, and nothing reads it here. The ids returned by the
  // first two calls are the parents of the entries made after them.
  FileSystemModel model;
  std::string error;
  int slot = model.Create(FileSystemModel::kRoot, "slotA", TreeEntry::kDirectory, 0755, "", &error);
  int doc = model.Create(slot, "doc", TreeEntry::kFile, 0644, "", &error);
  model.Write(doc, 0, "old");
  model.Create(FileSystemModel::kRoot, "slotB", TreeEntry::kDirectory, 0755, "", &error);
  // The link's target is absolute and names the root as the program sees it, so with root /r the
  // replay must resolve app to slotA. The tests open paths under /r/app to check this.
  model.Create(FileSystemModel::kRoot, "app", TreeEntry::kLink, 0777, "/r/slotA", &error);
  // Syncing everything makes state 0 the same under all three crash models. Any difference between
  // models at a later cut then comes only from the trace.
  model.SyncAll();
  return model;
}

CrashReplay Replay(const std::string& trace_text) {
  // The root is /r. The working directory is /w, which lies outside the tree, so relative paths
  // used before any chdir miss the tree. Umask 022 turns a requested 0666 into 0644 and 0777 into
  // 0755.
  return zq_test::ReplayTrace(zq_test::ParseStraceOutput(trace_text), Snapshot(), {"/r", "/w", 022});
}

std::string Errors(const CrashReplay& replay) {
  // The errors are joined with newlines, so one string can be compared with "" when none are
  // expected, or searched for part of one message.
  std::string all;
  for (const std::string& error : replay.errors) all += error + "\n";
  return all;
}

// The bytes of `path` in the last state under `model`; "<none>" when absent.
std::string Last(const CrashReplay& replay, CrashModel model, const std::string& path) {
  // states() - 1 is the cut after the last step. With no steps it is 0, the snapshot.
  const TreeState& state = replay.State(model, replay.states() - 1);
  auto found = state.find(path);
  return found == state.end() ? "<none>" : found->second.bytes;
}

TEST(CrashReplayTest, WritesLandInTheInodeTheirDescriptorNamesWhateverWasRenamedSince) {
  // openat goes through the link app. dup2 gives the file a second number and close drops the
  // first, so the later writes reach it only through 7. The write to 1 is outside the tree and
  // sits between the halves of the unfinished write, whose 2 bytes are counted from its resumed
  // line.
  CrashReplay replay = Replay(
      "100 openat(AT_FDCWD, " + Hex("/r/app/doc.tmp") + ", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0666) = 3\n"
      "100 dup2(3, 7) = 7\n"
      "100 close(3) = 0\n"
      "100 write(7, " + Hex("ne") + ", 2 <unfinished ...>\n"
      "100 write(1, " + Hex("log line") + ", 8) = 8\n"
      "100 <... write resumed>) = 2\n"
      "100 rename(" + Hex("/r/slotA/doc.tmp") + ", " + Hex("/r/slotA/doc") + ") = 0\n"
      "100 write(7, " + Hex("w!") + ", 2) = 2\n"
      "100 fsync(7) = 0\n");
  EXPECT_EQ("", Errors(replay));
  ASSERT_EQ(5u, replay.steps.size());  // create, write, rename, write, fsync
  EXPECT_EQ("new!", Last(replay, CrashModel::kOrdered, "slotA/doc"));
  // The requested 0666 less umask 022.
  EXPECT_EQ(0644u, replay.ordered.back().at("slotA/doc").mode);
  // Cut after the rename: the old bytes are gone with the old inode, and
  // the new ones were never synced.
  EXPECT_EQ("ne", replay.State(CrashModel::kOrdered, 3).at("slotA/doc").bytes);
  // Under write-back the created entry and the rename persist at once, but the unsynced bytes do
  // not, so the file reads empty until the fsync.
  EXPECT_EQ("", replay.State(CrashModel::kWriteBack, 3).at("slotA/doc").bytes);
  EXPECT_EQ("new!", Last(replay, CrashModel::kWriteBack, "slotA/doc"));
  // State 0 is the snapshot, which SyncAll made durable.
  EXPECT_EQ("old", replay.State(CrashModel::kWriteBack, 0).at("slotA/doc").bytes);
}

TEST(CrashReplayTest, ATruncationPersistsUnderWriteBackWhileTheBytesAfterItDoNot) {
  // O_TRUNC on open is itself a step, so state 1 is the cut right after the truncation.
  CrashReplay replay = Replay("100 openat(AT_FDCWD, " + Hex("/r/slotA/doc") + ", O_WRONLY|O_TRUNC) = 4\n"
                              "100 write(4, " + Hex("newer") + ", 5) = 5\n"
                              "100 close(4) = 0\n");
  EXPECT_EQ("", Errors(replay));
  EXPECT_EQ("newer", Last(replay, CrashModel::kOrdered, "slotA/doc"));
  // close is no sync, so under write-back only the truncation outlives the cut.
  EXPECT_EQ("", Last(replay, CrashModel::kWriteBack, "slotA/doc"));
  EXPECT_EQ("", replay.State(CrashModel::kOrdered, 1).at("slotA/doc").bytes);
}

TEST(CrashReplayTest, OffsetsFollowSeeksReadsAppendsPositionedAndShortWrites) {
  // Descriptor 3's offset moves with every call on it: 6 after the write, 1 after lseek, 3 after
  // the read of 2 (given in hex), 5 after the short write, unchanged by pwrite64, and 8 after
  // writev.
  CrashReplay replay = Replay(
      "100 openat(AT_FDCWD, " + Hex("/r/slotB/f") + ", O_RDWR|O_CREAT, 0600) = 3\n"
      "100 write(3, " + Hex("abcdef") + ", 6) = 6\n"
      "100 lseek(3, 1, SEEK_SET) = 1\n"
      "100 read(0x3, 0x7ffd0000, 0x2) = 0x2\n"
      "100 write(3, " + Hex("XYZ") + ", 3) = 2\n"
      "100 pwrite64(3, " + Hex("p") + ", 1, 0) = 1\n"
      "100 writev(3, [{iov_base=" + Hex("12") + ", iov_len=2}, {iov_base=" + Hex("34") + ", iov_len=2}], 2) = 3\n"
      "100 openat(AT_FDCWD, " + Hex("/r/slotB/f") + ", O_WRONLY|O_APPEND) = 4\n"
      "100 write(4, " + Hex("$") + ", 1) = 1\n"
      "100 ftruncate(3, 9) = 0\n"
      "100 fallocate(3, 0, 0, 11) = 0\n");
  EXPECT_EQ("", Errors(replay));
  // "abcdef" -> seek 1, read 2 -> "abcXYf" at 3..4 -> "pbcXY123"... step by step:
  // pwrite at 0: "pbcXYf"; writev at 5: "pbcXY123"; append: "pbcXY123$";
  // truncate to 9 keeps it; fallocate grows it to 11 with zeros.
  EXPECT_EQ(std::string("pbcXY123$\0\0", 11), Last(replay, CrashModel::kOrdered, "slotB/f"));
  // The mask keeps the permission bits; 0600 survives umask 022 unchanged.
  EXPECT_EQ(0600u, replay.ordered.back().at("slotB/f").mode & 0777);
}

TEST(CrashReplayTest, LinksDirectoryDescriptorsAndWorkingDirectoriesAreFollowed) {
  // chdir moves relative paths from /w into the tree. Descriptor 5, opened through the link,
  // stands for slotA in renameat, mkdirat and unlinkat.
  CrashReplay replay = Replay(
      "100 mkdir(" + Hex("/r/slotB/d") + ", 0777) = 0\n"
      "100 openat(AT_FDCWD, " + Hex("/r/app") + ", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 5\n"
      "100 renameat(5, " + Hex("doc") + ", AT_FDCWD, " + Hex("/r/slotB/d/doc") + ") = 0\n"
      "100 chdir(" + Hex("/r/slotB/d") + ") = 0\n"
      "100 symlinkat(" + Hex("doc") + ", AT_FDCWD, " + Hex("alias") + ") = 0\n"
      "100 fchmodat(AT_FDCWD, " + Hex("alias") + ", 0600) = 0\n"
      "100 mkdirat(5, " + Hex("gone") + ", 0700) = 0\n"
      "100 unlinkat(5, " + Hex("gone") + ", AT_REMOVEDIR) = 0\n"
      "100 link(" + Hex("../d/doc") + ", " + Hex("/r/slotA/hard") + ") = 0\n"
      "100 openat(AT_FDCWD, " + Hex("/tmp/elsewhere") + ", O_WRONLY|O_CREAT, 0644) = 6\n"
      "100 write(6, " + Hex("outside") + ", 7) = 7\n"
      "100 unlink(" + Hex("/w/other") + ") = 0\n");
  EXPECT_EQ("", Errors(replay));
  const TreeState& last = replay.ordered.back();
  // renameat through descriptor 5 moved doc out of slotA.
  EXPECT_EQ(0u, last.count("slotA/doc"));
  // mkdirat followed by unlinkat with AT_REMOVEDIR leaves nothing behind.
  EXPECT_EQ(0u, last.count("slotA/gone"));
  ASSERT_EQ(1u, last.count("slotB/d/doc"));
  EXPECT_EQ(0600u, last.at("slotB/d/doc").mode);  // through the link
  EXPECT_EQ(0755u, last.at("slotB/d").mode);      // 0777 less the umask
  EXPECT_EQ(TreeEntry::kLink, last.at("slotB/d/alias").kind);
  // link resolves ../d/doc from the working directory slotB/d, so hard is a second name of the
  // moved inode and keeps its bytes.
  EXPECT_EQ("old", last.at("slotA/hard").bytes);
  // The seven steps are mkdir, renameat, symlinkat, fchmodat, mkdirat, unlinkat and link. Opening
  // a directory and chdir change nothing in the tree.
  EXPECT_EQ(7u, replay.steps.size());  // nothing outside the root counts
}

TEST(CrashReplayTest, ThreadsShareDescriptorsChildrenCopyThemAndExecDropsCloseOnExecOnes) {
  // 101 is a thread of 100 created with CLONE_FILES, so both use one descriptor table. vfork makes
  // 102 a process with a copy of 100's table, and in that copy execve closes 5 because it was
  // opened with O_CLOEXEC.
  CrashReplay replay = Replay(
      "100 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD, exit_signal=0} => "
      "{parent_tid=[101]}, 88) = 101\n"
      "101 openat(AT_FDCWD, " + Hex("/r/slotB/shared") + ", O_WRONLY|O_CREAT, 0644) = 3\n"
      "100 write(3, " + Hex("by the main thread") + ", 18) = 18\n"
      "100 openat(AT_FDCWD, " + Hex("/r/slotB/kept") + ", O_WRONLY|O_CREAT, 0644) = 4\n"
      "100 openat(AT_FDCWD, " + Hex("/r/slotB/dropped") + ", O_WRONLY|O_CREAT|O_CLOEXEC, 0644) = 5\n"
      "100 vfork( <unfinished ...>\n"
      // The child's calls come before its parent's vfork returns.
      "102 execve(" + Hex("/bin/sh") + ", [" + Hex("sh") + "], 0x7ffd /* 3 vars */) = 0\n"
      "102 write(4, " + Hex("child") + ", 5) = 5\n"
      "102 write(5, " + Hex("lost") + ", 4) = 4\n"
      "102 openat(AT_FDCWD, " + Hex("/tmp/x") + ", O_WRONLY|O_CREAT, 0644) = 3\n"
      "102 write(3, " + Hex("not the tree's") + ", 14) = 14\n"
      "100 <... vfork resumed>) = 102\n");
  EXPECT_EQ("", Errors(replay));
  // The child's own openat rebinds 3 in its copy only. Its write therefore goes outside the tree,
  // and the main thread's bytes stand.
  EXPECT_EQ("by the main thread", Last(replay, CrashModel::kOrdered, "slotB/shared"));
  // The child's copy of 4 still names slotB/kept.
  EXPECT_EQ("child", Last(replay, CrashModel::kOrdered, "slotB/kept"));
  // The child's write to 5 after execve lands nowhere and is no error, so the file keeps only its
  // creation.
  EXPECT_EQ("", Last(replay, CrashModel::kOrdered, "slotB/dropped"));
}

TEST(CrashReplayTest, AThreadMadeByAThreadWhoseCloneHasNotReturnedSharesTheDescriptors) {
  // Under load the first call of a thread's thread can come before both
  // clones that made them return.
  CrashReplay replay = Replay(
      "100 getpid() = 100\n"
      "100 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD, exit_signal=0}, 88 "
      "<unfinished ...>\n"
      "102 openat(AT_FDCWD, " + Hex("/r/slotB/g") + ", O_WRONLY|O_CREAT, 0644) = 3\n"
      "101 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD, exit_signal=0} => "
      "{parent_tid=[102]}, 88) = 102\n"
      "100 <... clone3 resumed> => {parent_tid=[101]}, 88) = 101\n"
      "100 write(3, " + Hex("shared") + ", 6) = 6\n");
  EXPECT_EQ("", Errors(replay));
  // 102 opened 3 before either clone returned, and 100 writes through that same 3, so all three
  // threads must be taken to share one table.
  EXPECT_EQ("shared", Last(replay, CrashModel::kOrdered, "slotB/g"));
}

TEST(CrashReplayTest, AnIdTakenAgainByAForkedChildGetsDescriptorsOfItsOwn) {
  // Once fork returns 101, that id is a new process with its own copy of 100's table, so its
  // close(4) leaves 100's 4 open.
  CrashReplay replay = Replay(
      "100 clone(child_stack=0x7f00, flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD) = 101\n"
      "101 openat(AT_FDCWD, " + Hex("/r/slotB/f") + ", O_WRONLY|O_CREAT, 0644) = 4\n"
      // The thread ends; a forked child gets its id and closes its copy.
      "100 fork() = 101\n"
      "101 close(4) = 0\n"
      "100 write(4, " + Hex("still open") + ", 10) = 10\n");
  EXPECT_EQ("", Errors(replay));
  EXPECT_EQ("still open", Last(replay, CrashModel::kOrdered, "slotB/f"));
}

TEST(CrashReplayTest, SyncsMakeDataDurable) {
  // The file is created and written but never synced. Each trace below adds one kind of sync to
  // it.
  const std::string create = "100 openat(AT_FDCWD, " + Hex("/r/slotB/a") + ", O_WRONLY|O_CREAT, 0644) = 3\n"
                             "100 write(3, " + Hex("data") + ", 4) = 4\n";
  // With no sync, write-back keeps the entry but not its bytes.
  EXPECT_EQ("", Last(Replay(create), CrashModel::kWriteBack, "slotB/a"));
  EXPECT_EQ("data", Last(Replay(create + "100 fdatasync(3) = 0\n"), CrashModel::kWriteBack, "slotB/a"));
  EXPECT_EQ("data", Last(Replay(create + "100 sync() = 0\n"), CrashModel::kWriteBack, "slotB/a"));
  // syncfs on a descriptor of a directory in the tree syncs the tree's file system.
  const std::string syncfs = "100 openat(AT_FDCWD, " + Hex("/r/slotB") + ", O_RDONLY|O_DIRECTORY) = 4\n"
                             "100 syncfs(4) = 0\n";
  EXPECT_EQ("data", Last(Replay(create + syncfs), CrashModel::kWriteBack, "slotB/a"));
  // A sync of another file system, or a sync_file_range, is no promise.
  EXPECT_EQ("", Last(Replay(create + "100 syncfs(1) = 0\n100 sync_file_range(3, 0, 4, SYNC_FILE_RANGE_WRITE) = 0\n"),
                     CrashModel::kWriteBack, "slotB/a"));
}

// A directory of the tree opened and synced as descriptor `fd`: its entries
// reach the disk.
std::string SyncDirectory(const std::string& path, int fd) {
  const std::string n = std::to_string(fd);
  // Three calls: open, fsync and close. Only the fsync is a step. The close frees the number, so
  // later calls can use the same fd.
  return "100 openat(AT_FDCWD, " + Hex(path) + ", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = " + n + "\n100 fsync(" + n +
         ") = 0\n100 close(" + n + ") = 0\n";
}

TEST(CrashReplayTest, ARenamedDocumentIsLostUnderDirWriteBackUntilItsDirectoryIsSynced) {
  // O_EXCL creates a fresh doc.tmp. Its bytes are fsynced before the rename over doc, but no
  // directory is synced.
  const std::string replace =
      "100 openat(AT_FDCWD, " + Hex("/r/slotA/doc.tmp") + ", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0644) = 3\n"
      "100 write(3, " + Hex("new") + ", 3) = 3\n"
      "100 fsync(3) = 0\n"
      "100 close(3) = 0\n"
      "100 rename(" + Hex("/r/slotA/doc.tmp") + ", " + Hex("/r/slotA/doc") + ") = 0\n";
  CrashReplay unsynced = Replay(replace);
  EXPECT_EQ("", Errors(unsynced));
  EXPECT_EQ("new", Last(unsynced, CrashModel::kOrdered, "slotA/doc"));
  EXPECT_EQ("new", Last(unsynced, CrashModel::kWriteBack, "slotA/doc"));
  // Under dir-write-back neither the rename nor the creation of doc.tmp reached slotA's entries,
  // so doc still names the old inode.
  EXPECT_EQ("old", Last(unsynced, CrashModel::kDirWriteBack, "slotA/doc"));
  EXPECT_EQ("<none>", Last(unsynced, CrashModel::kDirWriteBack, "slotA/doc.tmp"));

  CrashReplay synced = Replay(replace + SyncDirectory("/r/slotA", 4));
  EXPECT_EQ("", Errors(synced));
  ASSERT_EQ(5u, synced.steps.size());  // create, write, fsync, rename, fsync of the directory
  EXPECT_EQ("new", Last(synced, CrashModel::kDirWriteBack, "slotA/doc"));
  // After the directory's sync nothing is left unsynced, so the last dir-write-back state equals
  // the ordered one.
  EXPECT_EQ(synced.ordered.back(), synced.dir_write_back.back());
  // Every cut before the directory's sync leaves the tree as it was.
  for (size_t cut = 0; cut < 5; ++cut) EXPECT_EQ(synced.dir_write_back[0], synced.dir_write_back[cut]) << cut;
  // State 0 is the snapshot itself, the same state that a trace with no calls ends in.
  EXPECT_EQ(Replay("").dir_write_back.back(), synced.dir_write_back[0]);
}

TEST(CrashReplayTest, AFileWhoseBytesWereSyncedButNotItsEntryIsGoneAfterTheCut) {
  // A new directory d is made in slotB, with a file in it whose bytes are fsynced. Which entries
  // survive depends on the directory syncs each case appends.
  const std::string create =
      "100 mkdir(" + Hex("/r/slotB/d") + ", 0755) = 0\n"
      "100 openat(AT_FDCWD, " + Hex("/r/slotB/d/f") + ", O_WRONLY|O_CREAT|O_EXCL, 0644) = 3\n"
      "100 write(3, " + Hex("data") + ", 4) = 4\n"
      "100 fsync(3) = 0\n"
      "100 close(3) = 0\n";
  // directory_kept means slotB/d survives the cut under dir-write-back; file_kept means slotB/d/f
  // does.
  struct Case {
    const char* name;
    std::string syncs;
    bool directory_kept;
    bool file_kept;
  };
  const std::vector<Case> cases = {
      {"no directory synced", "", false, false},
      // The new directory holds the file, but nothing holds the directory.
      {"the new directory synced", SyncDirectory("/r/slotB/d", 4), false, false},
      {"its parent synced", SyncDirectory("/r/slotB", 4), true, false},
      {"both synced", SyncDirectory("/r/slotB/d", 4) + SyncDirectory("/r/slotB", 4), true, true},
      {"everything synced", "100 sync() = 0\n", true, true},
      {"the tree's file system synced",
       "100 openat(AT_FDCWD, " + Hex("/r") + ", O_RDONLY|O_DIRECTORY) = 4\n100 syncfs(4) = 0\n", true, true},
      {"another file system synced", "100 syncfs(1) = 0\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashReplay replay = Replay(create + c.syncs);
    EXPECT_EQ("", Errors(replay));
    // Write-back keeps every entry at once, and the fsync made the bytes durable, so this holds in
    // every case.
    EXPECT_EQ("data", Last(replay, CrashModel::kWriteBack, "slotB/d/f"));
    EXPECT_EQ(c.directory_kept, replay.dir_write_back.back().count("slotB/d") == 1);
    // The file needs both d's own entries and slotB's entry for d to have reached the disk.
    EXPECT_EQ(c.file_kept ? "data" : "<none>", Last(replay, CrashModel::kDirWriteBack, "slotB/d/f"));
  }
}

// A directory without a journal persists its own entries only: each side of
// a rename between two directories persists with its own directory's sync,
// and a removal is undone by a cut until its directory is synced.
TEST(CrashReplayTest, EachDirectoryOfARenameOrRemovalPersistsItsSideWithItsOwnSync) {
  // Moves doc from slotA to slotB, two directories with separate entries.
  const std::string move = "100 rename(" + Hex("/r/slotA/doc") + ", " + Hex("/r/slotB/doc") + ") = 0\n";
  const std::string remove = "100 unlink(" + Hex("/r/slotA/doc") + ") = 0\n";
  struct Case {
    const char* name;
    std::string trace;
    bool at_source;  // slotA/doc after the cut
    bool at_target;  // slotB/doc after the cut
  };
  // A source sync alone persists the removal of the old name without adding the new one, so doc is
  // lost from both. A target sync alone leaves it under both names.
  const std::vector<Case> cases = {
      {"moved, nothing synced", move, true, false},
      {"moved, target synced", move + SyncDirectory("/r/slotB", 4), true, true},
      {"moved, source synced", move + SyncDirectory("/r/slotA", 4), false, false},
      {"moved, both synced", move + SyncDirectory("/r/slotB", 4) + SyncDirectory("/r/slotA", 4), false, true},
      {"removed, nothing synced", remove, true, false},
      {"removed, directory synced", remove + SyncDirectory("/r/slotA", 4), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashReplay replay = Replay(c.trace);
    EXPECT_EQ("", Errors(replay));
    // Under dir-write-back the old name stays until slotA is synced, and the new one appears once
    // slotB is.
    EXPECT_EQ(c.at_source ? "old" : "<none>", Last(replay, CrashModel::kDirWriteBack, "slotA/doc"));
    EXPECT_EQ(c.at_target ? "old" : "<none>", Last(replay, CrashModel::kDirWriteBack, "slotB/doc"));
    // The other models keep every change at once.
    EXPECT_EQ("<none>", Last(replay, CrashModel::kWriteBack, "slotA/doc"));
  }
}

// Entries synced at different times can make two directories hold each
// other; reading the state must still end.
TEST(CrashReplayTest, DirectoriesThatHoldEachOtherAfterACutAreReadOnce) {
  // x and y persist in the root. Then y moves into x and x is synced, y moves back and the root is
  // synced, and x moves into y and y is synced. The root never persisted a removal, so on disk the
  // root holds x and y, x holds y, and y holds x.
  CrashReplay replay = Replay(
      "100 mkdir(" + Hex("/r/x") + ", 0755) = 0\n"
      "100 mkdir(" + Hex("/r/y") + ", 0755) = 0\n" + SyncDirectory("/r", 4) +
      "100 rename(" + Hex("/r/y") + ", " + Hex("/r/x/y") + ") = 0\n" + SyncDirectory("/r/x", 4) +
      "100 rename(" + Hex("/r/x/y") + ", " + Hex("/r/y") + ") = 0\n" + SyncDirectory("/r", 4) +
      "100 rename(" + Hex("/r/x") + ", " + Hex("/r/y/x") + ") = 0\n" + SyncDirectory("/r/y", 4));
  EXPECT_EQ("", Errors(replay));
  const TreeState& last = replay.dir_write_back.back();
  EXPECT_EQ(1u, last.count("x/y"));
  EXPECT_EQ(1u, last.count("y/x"));
  EXPECT_EQ(1u, last.count("x/y/x"));
  // Reading follows the cycle x, y, x but does not enter x again, so x/y/x is listed with nothing
  // under it.
  EXPECT_EQ(0u, last.count("x/y/x/y"));
  // In order, y holds x.
  EXPECT_EQ(0u, replay.ordered.back().count("x"));
  EXPECT_EQ(1u, replay.ordered.back().count("y/x"));
}

struct UnfollowedCase {
  const char* name;
  std::string trace;
  std::string error;  // part of the error the replay reports
};

TEST(CrashReplayTest, CallsTheReplayCannotFollowAreReported) {
  // Creates slotB/a as descriptor 3 for the cases that then write or map through it.
  const std::string open = "100 openat(AT_FDCWD, " + Hex("/r/slotB/a") + ", O_WRONLY|O_CREAT, 0644) = 3\n";
  // Each case ends in something the replay cannot model. A string ending in ... shows 3 of 5000
  // bytes. copy_file_range and a shared writable mapping change bytes the trace never shows. An
  // unfinished write with no resumed line means its process died inside the call.
  const std::vector<UnfollowedCase> cases = {
      {"a write strace cut short", open + "100 write(3, " + Hex("abc") + "..., 5000) = 5000\n", "strace showed 3 of"},
      {"bytes moved by the kernel", open + "100 copy_file_range(7, NULL, 3, NULL, 10, 0) = 10\n",
       "without the bytes showing"},
      {"a shared writable mapping", open + "100 mmap(NULL, 4096, PROT_READ|PROT_WRITE, MAP_SHARED, 3, 0) = 0x7f00\n",
       "shared writable mapping"},
      {"an exclusive creation of a file the tree holds",
       "100 openat(AT_FDCWD, " + Hex("/r/slotA/doc") + ", O_WRONLY|O_CREAT|O_EXCL, 0644) = 3\n", "holds it already"},
      {"a removal of what the tree does not hold", "100 unlink(" + Hex("/r/slotB/none") + ") = 0\n", "not there"},
      {"a path through a missing directory",
       "100 openat(AT_FDCWD, " + Hex("/r/nodir/a") + ", O_WRONLY|O_CREAT, 0644) = 3\n", "is not there"},
      {"a rename out of the tree", "100 rename(" + Hex("/r/slotA/doc") + ", " + Hex("/tmp/doc") + ") = 0\n",
       "across the tree's edge"},
      {"a write its process died in", open + "100 write(3, " + Hex("abc") + ", 3 <unfinished ...>\n",
       "died inside the call"},
      {"a line that is no call", "100 this is not strace\n", "not understood"},
  };
  for (const UnfollowedCase& c : cases) {
    SCOPED_TRACE(c.name);
    CrashReplay replay = Replay(c.trace);
    // Every error is streamed on failure so the mismatch can be read.
    EXPECT_NE(std::string::npos, Errors(replay).find(c.error)) << Errors(replay);
  }
  // A failed call changes nothing and is no error.
  CrashReplay failed = Replay("100 unlink(" + Hex("/r/slotA/doc") + ") = -1 EACCES (Permission denied)\n");
  // A result of -1 means the call changed nothing.
  EXPECT_EQ("", Errors(failed));
  EXPECT_EQ(0u, failed.steps.size());
  // A thread killed at the entry of a call, which strace could no longer
  // name: the call never ran.
  CrashReplay killed = Replay(open + "100 ?\?\?()                             = ?\n");
  EXPECT_EQ("", Errors(killed));
  // Only the creation of slotB/a is a step.
  EXPECT_EQ(1u, killed.steps.size());
  // Anything else of that form is not understood.
  EXPECT_NE(std::string::npos, Errors(Replay(open + "100 ?\?\?(3) = ?\n")).find("not understood"));
  // Each of these lines differs from the killed-thread form in one place: it has an argument, or a
  // result other than ?. The backslashes keep the question marks and the parenthesis from forming
  // a trigraph.
  EXPECT_NE(std::string::npos, Errors(Replay(open + "100 ?\?\?() = 0\n")).find("not understood"));
}

TEST(CrashReplayTest, StraceNotationIsDecoded) {
  std::string bytes;
  bool cut = true;
  // Each \xHH is one byte, here 0, 255 and 65. cut stays false when no ... follows the closing
  // quote.
  ASSERT_TRUE(zq_test::DecodeStraceString("\"\\x00\\xff\\x41\"", &bytes, &cut));
  EXPECT_EQ(std::string("\0\xff" "A", 3), bytes);
  EXPECT_FALSE(cut);
  // A trailing ... after the closing quote marks the string as cut short.
  ASSERT_TRUE(zq_test::DecodeStraceString("\"\\x41\"...", &bytes, &cut));
  EXPECT_TRUE(cut);
  // An unquoted argument is no string.
  EXPECT_FALSE(zq_test::DecodeStraceString("AT_FDCWD", &bytes, &cut));
  long long value = 0;
  // A leading 0 is read as octal and 0x as hex, as strace prints modes and numbers. A flag name is
  // no number.
  ASSERT_TRUE(zq_test::ParseStraceNumber("0755", &value));
  EXPECT_EQ(0755, value);
  ASSERT_TRUE(zq_test::ParseStraceNumber("0x3e8", &value));
  EXPECT_EQ(1000, value);
  ASSERT_TRUE(zq_test::ParseStraceNumber("-1", &value));
  EXPECT_EQ(-1, value);
  EXPECT_FALSE(zq_test::ParseStraceNumber("O_CREAT", &value));
  // A flag must match a whole name between | signs, so O_CREATX does not count as O_CREAT.
  EXPECT_TRUE(zq_test::HasStraceFlag("O_WRONLY|O_CREAT|O_TRUNC", "O_CREAT"));
  EXPECT_FALSE(zq_test::HasStraceFlag("O_WRONLY|O_CREATX", "O_CREAT"));
}

// Commas, brackets and quotes inside strings and comments split nothing and
// close nothing; a call its thread left for another is joined with its end.
TEST(CrashReplayTest, CallLinesAreSplitIntoTheirArgumentsAtTheTopLevelOnly) {
  zq_test::SyscallTrace trace = zq_test::ParseStraceOutput(
      "100 write(3, \"a,b)\\\"(\", 6) = 6\n"
      "100 rename(\"/a\" /* (, */, \"/b\") = -1 ENOENT (No such file or directory)\n"
      "101 fstat(3, {st_mode=S_IFREG|0644, st_size=4, ...}) = 0\n"
      "100 openat(AT_FDCWD, \"/r/x\", O_RDONLY <unfinished ...>\n"
      "101 execve(\"/bin/x\", [\"x\", \"(y\"], 0x7ffd /* 3 vars */) = 0\n"
      "100 <... openat resumed>) = 5\n");
  EXPECT_TRUE(trace.problems.empty()) << trace.problems.front();
  // Six lines give five records: the openat's two halves, split around thread 101's execve, make
  // one record.
  ASSERT_EQ(5u, trace.records.size());

  const zq_test::SyscallRecord& write = trace.records[0];
  EXPECT_EQ("write", write.name);
  // The quoted string keeps its quotes and escapes. Its comma, parenthesis and escaped quote split
  // nothing.
  EXPECT_EQ((std::vector<std::string>{"3", "\"a,b)\\\"(\"", "6"}), write.args);
  EXPECT_EQ(6, write.result);

  const zq_test::SyscallRecord& rename = trace.records[1];
  EXPECT_EQ((std::vector<std::string>{"\"/a\" /* (, */", "\"/b\""}), rename.args);
  EXPECT_EQ(-1, rename.result);
  // A failed call keeps -1 as its result and holds the errno name apart.
  EXPECT_EQ("ENOENT", rename.error);

  const zq_test::SyscallRecord& fstat = trace.records[2];
  ASSERT_EQ(2u, fstat.args.size());
  // A braced struct stays one argument. SplitStraceList splits it into fields and keeps the
  // trailing ... as one field.
  EXPECT_EQ((std::vector<std::string>{"st_mode=S_IFREG|0644", "st_size=4", "..."}),
            zq_test::SplitStraceList(fstat.args[1]));
  EXPECT_EQ("4", zq_test::StraceField(fstat.args[1], "st_size"));

  const zq_test::SyscallRecord& execve = trace.records[3];
  EXPECT_EQ(101, execve.pid);
  ASSERT_EQ(3u, execve.args.size());
  EXPECT_EQ((std::vector<std::string>{"\"x\"", "\"(y\""}), zq_test::SplitStraceList(execve.args[1]));
  // The address and its comment form one argument.
  EXPECT_EQ("0x7ffd /* 3 vars */", execve.args[2]);

  const zq_test::SyscallRecord& openat = trace.records[4];
  EXPECT_EQ("openat", openat.name);
  // The arguments come from the unfinished half and the result from the resumed half.
  EXPECT_EQ((std::vector<std::string>{"AT_FDCWD", "\"/r/x\"", "O_RDONLY"}), openat.args);
  EXPECT_EQ(5, openat.result);
  EXPECT_TRUE(openat.finished);
  // line is the trace line where the call ended, 6, not where it began, 4.
  EXPECT_EQ(6u, openat.line);
}

TEST(CrashReplayTest, AStateWrittenToDiskReadsBackTheSame) {
  // 0750 under umask 022 stays 0750, so the state holds a group-executable file inside a 0700
  // directory.
  CrashReplay replay = Replay("100 mkdir(" + Hex("/r/slotB/sub") + ", 0700) = 0\n"
                              "100 openat(AT_FDCWD, " + Hex("/r/slotB/sub/x") + ", O_WRONLY|O_CREAT, 0750) = 3\n"
                              "100 write(3, " + Hex("bytes\n") + ", 6) = 6\n");
  zq_test::TempDir dir("zqstate");
  // A leftover file must be gone after WriteTreeState, or the state read back would differ.
  zq_test::WriteFile(dir / "stale/file", "removed first");
  std::string error;
  ASSERT_TRUE(zq_test::WriteTreeState(replay.ordered.back(), dir.path(), &error)) << error;
  TreeState read;
  ASSERT_TRUE(zq_test::ReadTreeState(dir.path(), &read, &error)) << error;
  // An empty string means TreeStateDifference found nothing that differs.
  EXPECT_EQ("", zq_test::TreeStateDifference(replay.ordered.back(), read));
}

}  // namespace
