#include "util/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/strace.hpp"
#include "util/error.hpp"

namespace tarnvik::fs {
namespace {

using test::file_exists;
using test::read_file;
using test::TempDir;
using test::write_file;

mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sets the umask for the length of a test.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

TEST(CreateDirectories, MakesParentsAndAcceptsExistingDirectories) {
  TempDir dir;
  write_file(dir / "file", "x");
  struct Case {
    std::string path;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {"",                      true,  ""               },
      {dir / "a/b/c/",          true,  ""               },
      {dir / "a/b",             true,  ""               }, // Exists now.
      {dir / "a//d",            true,  ""               },
      {dir / "file",            false, "File exists"    },
      {dir / "file/sub",        false, "Not a directory"},
      {dir / "file/sub/deeper", false, "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<void> made = create_directories(c.path, NotADirectory::file_exists);
    ASSERT_EQ(made.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(made.error().message(), c.error);
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/d"));
}

// A file at the path itself is named as the caller chooses; a link to a
// directory counts as one.
TEST(CreateDirectories, NamesAFileInTheWayAsTheCallerChooses) {
  TempDir dir;
  write_file(dir / "file", "x");
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_symlink(dir / "file", dir / "link_to_file");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link_to_dir");
  struct Case {
    const char* path;
    NotADirectory taken;
    const char* error;  // Empty: made.
  };
  const Case cases[] = {
      {"file",            NotADirectory::not_a_directory, "Not a directory"},
      {"file",            NotADirectory::file_exists,     "File exists"    },
      {"link_to_file",    NotADirectory::not_a_directory, "Not a directory"},
      {"link_to_file",    NotADirectory::file_exists,     "File exists"    },
      {"link_to_dir",     NotADirectory::not_a_directory, ""               },
      {"link_to_dir/sub", NotADirectory::file_exists,     ""               },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.taken == NotADirectory::file_exists
                                            ? ", file_exists"
                                            : ", not_a_directory"));
    Result<void> made = create_directories(dir / c.path, c.taken);
    if (*c.error == '\0') {
      EXPECT_TRUE(made.has_value()) << made.error().message();
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().chain(), std::vector<std::string>{c.error});
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "real/sub"));
}

// What stands at the temporary name before a write.
enum class Leftover { none, file, link_to_victim, fifo };

void leave_at(Leftover leftover, const std::string& path,
              const std::string& victim) {
  switch (leftover) {
    case Leftover::none:
      break;
    case Leftover::file:
      write_file(path, "left over by a killed run\n");
      break;
    case Leftover::link_to_victim:
      std::filesystem::create_symlink(victim, path);
      break;
    case Leftover::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      break;
  }
}

// The target goes in one step from what it held to the whole new text;
// whatever stands at the temporary name is replaced, not written through
// or waited on.
TEST(WriteAtomically, RenamesOnlyAWholeFile) {
  struct Case {
    const char* what;
    bool target_before;
    Leftover leftover;
    Sync sync;
  };
  const Case cases[] = {
      {"no target",          false, Leftover::none,           Sync::none    },
      {"old target",         true,  Leftover::none,           Sync::none    },
      {"old target, synced", true,  Leftover::none,           Sync::contents},
      {"leftover file",      true,  Leftover::file,           Sync::contents},
      {"leftover link",      true,  Leftover::link_to_victim, Sync::contents},
      {"leftover FIFO",      false, Leftover::fifo,           Sync::none    },
  };
  Umask umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string target = dir / "target";
    const std::string temporary = dir / ".target.tmp";
    const std::string victim = dir / "victim";
    write_file(victim, "victim\n");
    if (c.target_before) {
      write_file(target, "old\n");
    }
    leave_at(c.leftover, temporary, victim);
    // What the target held after each piece was written.
    std::vector<std::string> seen;
    Result<void> written = write_atomically(
        temporary, target, 0640, c.sync, [&](int fd) -> Result<void> {
          for (const char* piece : {"first piece\n", "second piece\n"}) {
            Result<void> put = write_all(fd, piece);
            if (!put) {
              return put;
            }
            seen.push_back(file_exists(target) ? read_file(target) : "(none)");
          }
          return {};
        });
    ASSERT_TRUE(written.has_value()) << written.error().message();
    const std::string before = c.target_before ? "old\n" : "(none)";
    EXPECT_EQ(seen, (std::vector<std::string>{before, before}));
    EXPECT_EQ(read_file(target), "first piece\nsecond piece\n");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_FALSE(file_exists(temporary));
    EXPECT_EQ(read_file(victim), "victim\n");
  }
}

// A failure at any step leaves the target as it was and nothing at the
// temporary name. A temporary swapped for a link or a FIFO after it was
// written is refused when it is to be synced.
TEST(WriteAtomically, AFailureLeavesTheTargetAndNoTemporary) {
  // What the fill does after writing its text.
  enum class Then { nothing, fail, swap_for_link, swap_for_fifo, close };
  struct Case {
    const char* what;
    const char* temporary;
    const char* target;
    Then then;
    std::string error;
  };
  const std::string enoent = system_error_text(ENOENT);
  const std::string eloop = system_error_text(ELOOP);
  const std::string not_regular(kNotRegular);
  const Case cases[] = {
      {"fill fails",       "t.tmp",         "target", Then::fail,          "disk full"             },
      {"no directory",     "missing/t.tmp", "target", Then::nothing,       enoent                  },
      {"directory target", "t.tmp",         "dir",    Then::nothing,       "Is a directory"        },
      {"swapped for link", "t.tmp",         "target", Then::swap_for_link, eloop                   },
      {"swapped for FIFO", "t.tmp",         "target", Then::swap_for_fifo, not_regular             },
 // The descriptor is gone when it is closed: the close must fail.
      {"close fails",      "t.tmp",         "target", Then::close,         system_error_text(EBADF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string temporary = dir / c.temporary;
    const std::string victim = dir / "victim";
    write_file(victim, "victim\n");
    write_file(dir / "target", "old\n");
    std::filesystem::create_directories(dir / "dir/keep");
    Result<void> written = write_atomically(
        temporary, dir / c.target, 0644, Sync::contents,
        [&](int fd) -> Result<void> {
          Result<void> put = write_all(fd, "new\n");
          if (!put) {
            return put;
          }
          switch (c.then) {
            case Then::nothing:
              break;
            case Then::fail:
              return fail("disk full");
            case Then::swap_for_link:
              ::unlink(temporary.c_str());
              std::filesystem::create_symlink(victim, temporary);
              break;
            case Then::swap_for_fifo:
              ::unlink(temporary.c_str());
              EXPECT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
              break;
            case Then::close:
              EXPECT_EQ(::close(fd), 0);
              break;
          }
          return {};
        });
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().chain(), std::vector<std::string>{c.error});
    EXPECT_FALSE(file_exists(temporary));
    EXPECT_EQ(read_file(dir / "target"), "old\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "dir/keep"));
    EXPECT_EQ(read_file(victim), "victim\n");
  }
}

// What a test plants in create_fresh()'s gap, and where it points.
enum class Gap { nothing, hard_link, symlink, file };
Gap planted_in_gap = Gap::nothing;
std::string gap_victim;

void plant_in_gap(const std::string& path) {
  switch (planted_in_gap) {
    case Gap::nothing:
      break;
    case Gap::hard_link:
      EXPECT_EQ(::link(gap_victim.c_str(), path.c_str()), 0);
      break;
    case Gap::symlink:
      EXPECT_EQ(::symlink(gap_victim.c_str(), path.c_str()), 0);
      break;
    case Gap::file:
      write_file(path, "planted\n");
      break;
  }
}

// What appears at the path between the removal and the creation (a hard
// link to another file, a link, a file) makes the creation fail, and
// nothing reaches the file it points to.
TEST(CreateFresh, RefusesWhatAppearsAfterTheRemoval) {
  struct Case {
    const char* what;
    Gap plant;
    bool ok;
  };
  const Case cases[] = {
      {"nothing",   Gap::nothing,   true },
      {"hard link", Gap::hard_link, false},
      {"link",      Gap::symlink,   false},
      {"file",      Gap::file,      false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    gap_victim = dir / "victim";
    write_file(gap_victim, "victim\n");
    const std::string path = dir / "fresh";
    write_file(path, "leftover\n");
    planted_in_gap = c.plant;
    create_fresh_gap = &plant_in_gap;
    Result<Fd> created = create_fresh(path, 0644);
    create_fresh_gap = nullptr;
    ASSERT_EQ(created.has_value(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(write_all(created->get(), "fresh\n"));
      EXPECT_TRUE(created->close());
      EXPECT_EQ(read_file(path), "fresh\n");
    } else {
      EXPECT_EQ(created.error().chain(),
                std::vector<std::string>{system_error_text(EEXIST)});
    }
    EXPECT_EQ(read_file(gap_victim), "victim\n");
  }
}

// Up to the limit is read, one byte more is refused: checked before reading
// a regular file, and while reading a pipe or a file that says it is empty
// (/proc/kallsyms, megabytes long).
TEST(ReadToEnd, TakesUpToTheLimitAndNoMore) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  const std::string refused = "file is larger than 1 MiB";
  enum class Source { file, pipe, kallsyms };
  struct Case {
    const char* what;
    Source source;
    std::size_t size;
    bool ok;
  };
  const Case cases[] = {
      {"file at the limit", Source::file,     kLimit,     true },
      {"file past it",      Source::file,     kLimit + 1, false},
      {"pipe at the limit", Source::pipe,     kLimit,     true },
      {"pipe past it",      Source::pipe,     kLimit + 1, false},
      {"file that grows",   Source::kallsyms, 0,          false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string text(c.size, 'r');
    Result<std::string> got = fail("not read");
    if (c.source == Source::file) {
      write_file(dir / "file", text);
      got = fs::read_file(dir / "file", kLimit);
    } else if (c.source == Source::kallsyms) {
      struct stat info {};
      if (::stat("/proc/kallsyms", &info) != 0 || info.st_size != 0) {
        continue;  // No such file here.
      }
      got = fs::read_file("/proc/kallsyms", kLimit);
    } else {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      std::thread writer([&] {
        // A reader that stops early closes its end: EPIPE, not SIGPIPE.
        sigset_t pipe_signal;
        ::sigemptyset(&pipe_signal);
        ::sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        static_cast<void>(write_all(ends[1], text));
        ::close(ends[1]);
      });
      got = read_to_end(ends[0], kLimit);
      ::close(ends[0]);
      writer.join();
    }
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->size(), c.size);
      EXPECT_TRUE(*got == text);
    } else {
      EXPECT_EQ(got.error().chain(), std::vector<std::string>{refused});
    }
  }
}

// Asked to, the new file is on disk before it takes the target's name; not
// asked, it is never synced. Watched in a real process with strace.
TEST(WriteAtomically, SyncsBeforeTheRenameOnlyWhenAsked) {
  struct Case {
    const char* sync;
    bool synced;
  };
  const Case cases[] = {
      {"contents", true },
      {"none",     false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sync);
    TempDir dir;
    // strace shows a descriptor's path with the links resolved.
    const std::string base = std::filesystem::canonical(dir.path()).string();
    const std::string temporary = base + "/.target.tmp";
    const std::string target = base + "/target";
    std::vector<std::string> calls = test::sync_and_rename_calls(
        {TARNVIK_TEST_FILE_STEPS, "write", temporary, target, c.sync});
    int renamed = test::first_rename_of(calls, temporary, target);
    int synced = test::first_sync_of(calls, temporary);
    ASSERT_GE(renamed, 0) << testing::PrintToString(calls);
    if (c.synced) {
      ASSERT_GE(synced, 0) << testing::PrintToString(calls);
      EXPECT_LT(synced, renamed);
    } else {
      EXPECT_EQ(synced, -1) << testing::PrintToString(calls);
    }
    EXPECT_EQ(read_file(target), "written whole\n");
  }
}

// A failed copy leaves the target as it was and nothing at the temporary
// name, not even what an interrupted earlier copy left there.
TEST(CopyFile, AFailureLeavesTheTargetAndNoTemporary) {
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    std::string error;
  };
  const Case cases[] = {
      {"missing source",   "missing",    "target", system_error_text(ENOENT)},
      {"directory source", "dir_source", "target",
       std::string(kNotRegularSource)                                       },
      {"directory target", "source",     "dir",    "Is a directory"         },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "source", "source\n");
    std::filesystem::create_directory(dir / "dir_source");
    std::filesystem::create_directories(dir / "dir/keep");
    write_file(dir / "target", "old\n");
    const std::string temporary = dir / ".target.partial";
    write_file(temporary, "left over\n");
    Result<void> copied =
        copy_file(dir / c.from, dir / c.to, temporary, Sync::contents);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().chain(), std::vector<std::string>{c.error});
    EXPECT_FALSE(file_exists(temporary));
    EXPECT_EQ(read_file(dir / "target"), "old\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "dir/keep"));
    EXPECT_EQ(read_file(dir / "source"), "source\n");
  }
}

// The copy's permission bits are the source's exactly, whatever the umask
// would take from the bits the file was created with.
TEST(CopyFile, GivesTheTargetTheSourceBitsWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t source;
  };
  const Case cases[] = {
      {022, 0640},
      {022, 0664},
      {022, 0666},
      {077, 0640},
      {077, 0604},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.source));
    TempDir dir;
    write_file(dir / "source", "source\n");
    ASSERT_EQ(::chmod((dir / "source").c_str(), c.source), 0);
    const mode_t old_mask = ::umask(c.umask);
    Result<void> copied = copy_file(dir / "source", dir / "target",
                                    dir / ".target.partial", Sync::none);
    ::umask(old_mask);
    ASSERT_TRUE(copied.has_value()) << copied.error().message();
    struct stat info {};
    ASSERT_EQ(::stat((dir / "target").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.source);
    EXPECT_EQ(read_file(dir / "target"), "source\n");
  }
}

// Every byte arrives once and in order, in pieces of at most 1 MiB; the
// taker's error stops the reading and is the result.
TEST(ReadPieces, HandsOverEveryByteInOrderUntilAnError) {
  TempDir dir;
  std::string text;
  for (int i = 0; text.size() < (std::size_t{5} << 19) + 7; ++i) {
    text += std::to_string(i) + ",";
  }
  write_file(dir / "file", text);
  struct Case {
    std::size_t fail_at;  // The piece whose taking fails; 0 for none.
    std::size_t pieces;   // Pieces taken.
  };
  const Case cases[] = {
      {0, 3},
      {2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    Result<Fd> fd = open_regular(dir / "file", O_RDONLY);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    std::vector<std::string> pieces;
    Result<void> read =
        read_pieces(fd->get(), [&](std::string_view piece) -> Result<void> {
          EXPECT_LE(piece.size(), std::size_t{1} << 20);
          pieces.emplace_back(piece);
          if (pieces.size() == c.fail_at) {
            return fail("stop");
          }
          return {};
        });
    ASSERT_EQ(pieces.size(), c.pieces);
    std::string joined;
    for (const std::string& piece : pieces) {
      joined += piece;
    }
    if (c.fail_at == 0) {
      EXPECT_TRUE(read.has_value()) << read.error().message();
      EXPECT_TRUE(joined == text);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().chain(), std::vector<std::string>{"stop"});
      EXPECT_TRUE(text.starts_with(joined));
    }
  }
}

// After a failure the directory holds nothing of the write.
TEST(WriteUnique, LeavesNothingBehindAfterAFailure) {
  struct Case {
    const char* what;
    const char* dir;
    bool fill_fails;
    std::string error;
  };
  const Case cases[] = {
      {"the fill fails", "",         true,  "disk full"              },
      {"no directory",   "/missing", false, system_error_text(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Result<std::string> written = write_unique(
        dir.path() + c.dir + "/dry-run.", [&](int fd) -> Result<void> {
          Result<void> put = write_all(fd, "rules\n");
          if (!put || !c.fill_fails) {
            return put;
          }
          return fail("disk full");
        });
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().chain(), std::vector<std::string>{c.error});
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

// The path goes with the object: a link, not what it points to.
TEST(TemporaryFile, RemovesItsPathWhenItGoes) {
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    TempDir dir;
    const std::string path = dir / "temporary";
    write_file(dir / "victim", "victim\n");
    if (link) {
      std::filesystem::create_symlink(dir / "victim", path);
    } else {
      write_file(path, "rules\n");
    }
    {
      TemporaryFile file(path);
      EXPECT_TRUE(file_exists(file.path()));
    }
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(read_file(dir / "victim"), "victim\n");
  }
}

}  // namespace
}  // namespace tarnvik::fs
