// SPDX-License-Identifier: MIT
// The Windows layer's decisions that Wine cannot show, as tables: which two
// files are one (IDs Wine has no counterpart for: ReFS's 128 bits, a share
// with no ID, a cloned volume's serial).
#include <gtest/gtest.h>

#include "platform/windows_identity.hpp"

namespace relinx {
namespace {

WindowsFileId id(std::uint64_t volume, std::uint64_t low, std::uint64_t high = 0,
                 std::u16string final_path = u"") {
  WindowsFileId made;
  made.volume = volume;
  for (std::size_t byte = 0; byte < 8; ++byte) {
    made.file[byte] = static_cast<std::uint8_t>(low >> (8 * byte));
    made.file[8 + byte] = static_cast<std::uint8_t>(high >> (8 * byte));
  }
  made.final_path = std::move(final_path);
  return made;
}

enum class Sameness { same, different, unknown };

struct SamenessCase {
  const char* name;
  WindowsFileId a, b;
  Sameness expected;
};

// What the guard decides for two files: unknown when either has no identity.
Sameness sameness(const WindowsFileId& a, const WindowsFileId& b) {
  const std::optional<FileIdentity> first = identity_of_windows_file(a);
  const std::optional<FileIdentity> second = identity_of_windows_file(b);
  if (!first || !second) return Sameness::unknown;
  const bool same = same_file(*first, *second);
  // Standard output's file is found by the same rule.
  EXPECT_EQ(one_file(*first, *second), same);
  return same ? Sameness::same : Sameness::different;
}

const SamenessCase kSamenessCases[] = {
    {"one file by volume and id", id(7, 42, 0, u"\\\\?\\C:\\A.LOG"),
     id(7, 42, 0, u"\\\\?\\C:\\A.LOG"), Sameness::same},
    {"a hard link: one id, two names", id(7, 42, 0, u"\\\\?\\C:\\A.LOG"),
     id(7, 42, 0, u"\\\\?\\C:\\B.LOG"), Sameness::same},
    {"a local file through a share", id(7, 42, 0, u"\\\\?\\C:\\LOGS\\A.LOG"),
     id(7, 42, 0, u"\\\\?\\UNC\\LOCALHOST\\C$\\LOGS\\A.LOG"), Sameness::same},
    {"two files on one volume", id(7, 42), id(7, 43), Sameness::different},
    {"one index on two volumes", id(7, 42), id(8, 42), Sameness::different},
    {"refs ids that differ only past 64 bits", id(7, 42, 1), id(7, 42, 2), Sameness::different},
    {"refs: one 128 bit id", id(7, 42, 9), id(7, 42, 9), Sameness::same},
    {"serials zero, ids equal: two tmpfs mounts under wine", id(0, 42, 0, u"\\\\?\\Z:\\M1\\F"),
     id(0, 42, 0, u"\\\\?\\Z:\\M2\\F"), Sameness::different},
    {"serials zero, one final path", id(0, 42, 0, u"\\\\?\\Z:\\M1\\F"),
     id(0, 42, 0, u"\\\\?\\Z:\\M1\\F"), Sameness::same},
    {"a share reporting index zero, two files", id(9, 0, 0, u"\\\\?\\UNC\\S\\SHARE\\A"),
     id(9, 0, 0, u"\\\\?\\UNC\\S\\SHARE\\B"), Sameness::different},
    {"a share reporting index zero, one file", id(9, 0, 0, u"\\\\?\\UNC\\S\\SHARE\\A"),
     id(9, 0, 0, u"\\\\?\\UNC\\S\\SHARE\\A"), Sameness::same},
    {"one side without an id, one final path", id(9, 0, 0, u"\\\\?\\C:\\A"),
     id(7, 42, 0, u"\\\\?\\C:\\A"), Sameness::same},
    {"nothing to go by", id(0, 0), id(0, 0), Sameness::unknown},
    {"ids zero, one final path missing", id(0, 0, 0, u"\\\\?\\C:\\A"), id(0, 0), Sameness::unknown},
    {"an id on one side only, two final paths", id(9, 0, 0, u"\\\\?\\C:\\A"),
     id(7, 42, 0, u"\\\\?\\C:\\B"), Sameness::different},
    {"a volume serial with a zero id: the paths decide", id(7, 0, 0, u"\\\\?\\C:\\A"),
     id(7, 0, 0, u"\\\\?\\C:\\B"), Sameness::different},
    // A cloned volume that kept its serial: refused, the side that loses nothing.
    {"a cloned volume's twin", id(7, 42, 0, u"\\\\?\\D:\\A"), id(7, 42, 0, u"\\\\?\\E:\\A"),
     Sameness::same},
};

TEST(WindowsRules, SameFileByIdThenByFinalPath) {
  for (const SamenessCase& c : kSamenessCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameness(c.a, c.b), c.expected);
    EXPECT_EQ(sameness(c.b, c.a), c.expected);
  }
}

}  // namespace
}  // namespace relinx
