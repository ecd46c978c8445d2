// The engines on real and failing file systems: a full volume, the origin attribute, the order of
// syncs before fileDone, another engine's sweep while a file is saved, a download folder removed or
// moved during a session, and sources that change under the sender.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "kit/transfer/file_store.h"
#include "tests/kit/transfer/file_transfer_test_link.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/scoped_mount.h"

namespace qs {
namespace {

using namespace transfer_test;

TEST(FileTransferDisk, AFullVolumeFailsCleanly) {
  Link link;
  ScopedMount tmpfs(link.hostFolder, "tmpfs", "size=1m");
  ASSERT_TRUE(tmpfs.error().empty()) << tmpfs.error();
  // The free-space check wants 64 MiB to spare, so the offer is refused before any byte is written.
  ASSERT_TRUE(link.send(link.client, link.source("big.bin", pattern(2 << 20))).ok());
  link.settle();
  EXPECT_EQ(link.client.failures(), std::vector<std::string>{"Not enough free space on the disk."});
  EXPECT_FALSE(hasPartFile(link.hostFolder));
}

TEST(FileTransferDisk, ReceivedFilesCarryTheOriginWhereTheFileSystemAllows) {
  Link link;
  const Bytes data = pattern(70000);
  ASSERT_TRUE(link.send(link.client, link.source("a.bin", data)).ok());
  link.settle();
  const auto* done = link.host.last(Kind::completed);
  ASSERT_NE(done, nullptr);
  const std::string origin = originOf(*done->path);
  if (origin.empty()) GTEST_SKIP() << "python3 cannot read attributes here";
  EXPECT_EQ(origin, "quillspan:received-file");
}

TEST(FileTransferDisk, RamfsWithoutUserAttributesStillReceives) {
  Link link;
  ScopedMount ramfs(link.hostFolder, "ramfs", "mode=0755");
  ASSERT_TRUE(ramfs.error().empty()) << ramfs.error();
  ASSERT_TRUE(link.send(link.client, link.source("a.bin", pattern(1000))).ok());
  link.settle();
  const auto* done = link.host.last(Kind::completed);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(readFile(*done->path), pattern(1000));
  EXPECT_EQ(originOf(*done->path), "");
}

// fileDone goes out only after the file is synced, closed, renamed and the folder synced; a failure
// of any of those steps fails the transfer and leaves nothing in the folder.
TEST(FileTransferDisk, FileDoneWaitsForDurability) {
  // Steps from the offer on: create, write, sync, rename, close, folder sync.
  for (int failing : {0, 3, 4, 5, 6}) {
    SCOPED_TRACE(failing);
    auto faults = std::make_shared<FaultFileSystem>();
    Hub::Options hostOptions;
    hostOptions.files = faults;
    Link link(hostOptions);
    std::filesystem::create_directories(link.hostFolder);
    faults->addDirectories(link.hostFolder);
    std::vector<std::string> order;
    link.filter = [&](bool fromHost, Hub::Packet& p) {
      if (fromHost && p.message && p.message->is<ControlMessage::FileDone>()) order.push_back("done");
      return true;
    };
    const std::string source = link.source("a.bin", pattern(10));
    link.run();  // the sweep of leftovers
    faults->failStep(failing == 0 ? 1000 : failing);
    ASSERT_TRUE(link.send(link.client, source).ok());
    link.settle();
    const auto files = faults->filesIn(link.hostFolder);
    if (failing == 0) {
      ASSERT_EQ(order, std::vector<std::string>{"done"});
      EXPECT_EQ(files, std::vector<std::string>{"a.bin"});
      faults->powerCut(FaultFileSystem::PowerCut::syncedOnly);
      EXPECT_EQ(faults->fileBytes(link.hostFolder + "/a.bin"), pattern(10));
    } else {
      EXPECT_TRUE(order.empty());
      EXPECT_TRUE(files.empty()) << files.front();
      EXPECT_EQ(link.client.failures().size(), 1u);
    }
  }
}

// Why a step of the receiver's write path failed reaches the sender as its reason: a full volume
// (ENOSPC) wherever it shows, anything else as the step's own text. Nothing stays in the folder.
TEST(FileTransferDisk, WritePathFailuresReachTheSender) {
  constexpr std::string_view noSpace = "Not enough free space on the disk.";
  constexpr std::string_view cannotWrite = "The file cannot be written.";
  struct Case {
    const char* step;
    int n;  // from the offer on: create, write, sync, rename, close
    int error;
    std::string_view reason;
  };
  const Case cases[] = {
      {"create", 1, ENOSPC, noSpace}, {"create", 1, EIO, "The file cannot be created in the download folder."},
      {"write", 2, ENOSPC, noSpace},  {"write", 2, EIO, cannotWrite},
      {"sync", 3, ENOSPC, noSpace},   {"sync", 3, EIO, cannotWrite},
      {"rename", 4, EIO, "The file cannot be saved in the download folder."},
      {"close", 5, ENOSPC, noSpace},  {"close", 5, EIO, cannotWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::strerror(c.error));
    auto faults = std::make_shared<FaultFileSystem>();
    Hub::Options hostOptions;
    hostOptions.files = faults;
    Link link(hostOptions);
    std::filesystem::create_directories(link.hostFolder);
    faults->addDirectories(link.hostFolder);
    const std::string source = link.source("a.bin", pattern(10));
    link.run();  // the sweep of leftovers
    faults->failStep(c.n, c.error);
    ASSERT_TRUE(link.send(link.client, source).ok());
    link.settle();
    EXPECT_EQ(link.client.failures(), std::vector<std::string>{std::string(c.reason)});
    EXPECT_TRUE(faults->filesIn(link.hostFolder).empty());
  }
}

// Another engine sharing the folder sweeps its leftovers at start. Whenever that sweep comes while a
// verified file is being saved, the file survives under its name.
TEST(FileTransferDisk, ASweepWhileAFileIsSavedLeavesItAlone) {
  // Steps from the offer on: create, write, sync, rename, close, folder sync.
  for (int sweepBefore = 3; sweepBefore <= 6; ++sweepBefore) {
    SCOPED_TRACE(sweepBefore);
    auto faults = std::make_shared<FaultFileSystem>();
    Hub::Options hostOptions;
    hostOptions.files = faults;
    Link link(hostOptions);
    std::filesystem::create_directories(link.hostFolder);
    faults->addDirectories(link.hostFolder);
    const std::string source = link.source("a.bin", pattern(10));
    link.run();  // this engine's own sweep
    faults->atStep(sweepBefore, [&] { FileStore::removeLeftovers(*faults, link.hostFolder); });
    ASSERT_TRUE(link.send(link.client, source).ok());
    link.settle();
    EXPECT_TRUE(link.client.failures().empty());
    ASSERT_NE(link.host.last(Kind::completed), nullptr);
    EXPECT_EQ(faults->filesIn(link.hostFolder), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(faults->fileBytes(link.hostFolder + "/a.bin"), pattern(10));
  }
}

// The download folder removed or moved away while a session runs: later files, and one on its way
// at the time, are saved in the folder at the path, and the path reported is where they are.
TEST(FileTransferDisk, AFolderRemovedOrMovedMidSessionIsOpenedAgain) {
  enum class Change { removed, moved, movedDuringTheFile };
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {
      {"removed between two files", Change::removed},
      {"moved between two files", Change::moved},
      {"moved while the second file arrives", Change::movedDuringTheFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    const std::string movedAway = link.hostFolder + "-moved";
    ASSERT_TRUE(link.send(link.client, link.source("first.bin", pattern(10, 1))).ok());
    link.settle();
    ASSERT_NE(link.host.last(Kind::completed), nullptr);

    const auto change = [&] {
      if (c.change == Change::removed) {
        std::filesystem::remove_all(link.hostFolder);
      } else {
        std::filesystem::rename(link.hostFolder, movedAway);
      }
    };
    bool moved = false;
    if (c.change == Change::movedDuringTheFile) {
      // After the host accepted (its part file exists), before the first block reaches it.
      link.filter = [&](bool fromHost, Hub::Packet& packet) {
        if (!fromHost && !packet.message && !moved) {
          moved = true;
          change();
        }
        return true;
      };
    } else {
      change();
    }
    const Bytes second = pattern(100000, 2);
    ASSERT_TRUE(link.send(link.client, link.source("second.bin", second)).ok());
    link.settle();

    EXPECT_TRUE(link.client.failures().empty());
    const auto* done = link.host.last(Kind::completed);
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(done->path);
    EXPECT_EQ(*done->path, link.hostFolder + "/second.bin");
    EXPECT_EQ(readFile(*done->path), second);
    EXPECT_FALSE(hasPartFile(link.hostFolder));
    if (c.change != Change::removed) {
      EXPECT_EQ(namesIn(movedAway), std::vector<std::string>{"first.bin"});
    }
  }
}

TEST(FileTransferDisk, ASourceThatShrinksFailsAndOneUnlinkedArrivesWhole) {
  Link link;
  const std::string shrinking = link.source("s.bin", pattern(100000));
  ASSERT_TRUE(link.send(link.client, shrinking).ok());
  ::truncate(shrinking.c_str(), 1000);
  link.settle();
  EXPECT_EQ(link.client.failures(), std::vector<std::string>{"The file changed while it was sent."});
  EXPECT_EQ(link.host.failures(), std::vector<std::string>{"The file changed while it was sent."});

  const std::string removed = link.source("u.bin", pattern(100000, 7));
  ASSERT_TRUE(link.send(link.client, removed).ok());
  ::unlink(removed.c_str());
  link.settle();
  EXPECT_EQ(readFile(link.hostFolder + "/u.bin"), pattern(100000, 7));
}

TEST(FileTransferDisk, FifosAndDanglingLinksAreRefusedAtOnce) {
  Link link;
  const std::string fifo = link.sources + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(link.send(link.client, fifo).failure(), FileTransferError::notAFile);
  const std::string dangling = link.sources + "/dangling";
  std::filesystem::create_symlink(link.sources + "/nowhere", dangling);
  EXPECT_EQ(link.send(link.client, dangling).failure(), FileTransferError::cannotRead);
  // A link to a regular file is sent under the target's name.
  const std::string target = link.source("target.txt", {1, 2});
  std::filesystem::create_symlink(target, link.sources + "/alias");
  ASSERT_TRUE(link.send(link.client, link.sources + "/alias").ok());
  link.settle();
  EXPECT_EQ(readFile(link.hostFolder + "/target.txt"), (Bytes{1, 2}));
}

}  // namespace
}  // namespace qs
