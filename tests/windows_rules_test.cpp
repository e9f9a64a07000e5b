// SPDX-License-Identifier: MIT
// The Windows layer's decisions that Wine cannot show, as tables: which two
// files are one (IDs Wine has no counterpart for: ReFS's 128 bits, a share
// with no ID, a cloned volume's serial), which names are devices, which
// name a stream of a file (Wine has no streams), and the name a file is
// opened by, up to the longest the system takes (Wine cuts a longer one).
#include <gtest/gtest.h>

#include "platform/windows_identity.hpp"
#include "platform/windows_names.hpp"

namespace relinx {
namespace {

// Builds an identity from a volume serial and a 128-bit file id given as two 64-bit halves, each
// stored least significant byte first: id(7, 42, 1) puts 42 in file[0] and 1 in file[8], every
// other byte zero.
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

// Read across the table: when both sides carry a nonzero serial and index, the 128-bit ids decide
// alone, even against different final paths (hard link, share, cloned volume); a zero serial or a
// zero index on either side leaves the decision to the final paths; id(0, 0) with no final path
// gives no identity, so any pair holding it is unknown.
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
    // Both orders must give the same answer, so the decision is symmetric.
    EXPECT_EQ(sameness(c.a, c.b), c.expected);
    EXPECT_EQ(sameness(c.b, c.a), c.expected);
  }
}

struct DeviceCase {
  std::u16string name;
  bool by_mistake;
};

const DeviceCase kDeviceCases[] = {
    {u"nul.txt", true},
    {u"aux.txt", true},
    {u"NUL.LOG", true},
    {u"com1.txt", true},
    {u"Con.tar.gz", true},
    {u"lpt9.log", true},
    {u"COM\u00b9.txt", true},
    {u"conout$.txt", true},
    {u"nul .txt", true},
    {u"logs\\aux", true},
    {u"C:\\logs\\prn.log", true},
    {u"logs/nul", true},
    {u"D:nul.txt", true},
    // The device itself, as typed.
    {u"NUL", false},
    {u"nul", false},
    {u"CON", false},
    {u"COM1:", false},
    {u"\\\\.\\NUL", false},
    {u"\\\\.\\COM1", false},
    // Files.
    {u"\\\\?\\C:\\logs\\nul.txt", false},
    {u"null.txt", false},
    {u"nuls", false},
    {u"com10.txt", false},
    {u"com.txt", false},
    {u"lpt.log", false},
    {u"console.log", false},
    {u"auxiliary\\out.txt", false},
    {u"nul\\out.txt", false},
    {u"out.nul", false},
    {u"", false},
};

TEST(WindowsRules, DeviceNamesWhereAFileWasMeant) {
  for (const DeviceCase& c : kDeviceCases) {
    // Each UTF-16 unit is narrowed to one char, for the trace only.
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    EXPECT_EQ(names_a_device_by_mistake(c.name), c.by_mistake);
  }
}

struct StreamCase {
  std::u16string name;
  std::optional<std::u16string> host;  // the file the stream belongs to
};

// stream_part_of gives the index where the stream part begins, so substr(0, at) is the host: in
// "in.log::$DATA" that index is 6. A colon that ends a drive letter, plain or after \\?\, starts
// no stream.
const StreamCase kStreamCases[] = {
    {u"in.log::$DATA", u"in.log"},
    {u"in.log:side", u"in.log"},
    {u"in.log:side:$DATA", u"in.log"},
    {u"C:in.log:side", u"C:in.log"},
    {u"C:\\logs\\in.log::$DATA", u"C:\\logs\\in.log"},
    {u"logs/in.log:side", u"logs/in.log"},
    {u"\\\\?\\C:\\logs\\in.log:side", u"\\\\?\\C:\\logs\\in.log"},
    {u"\\\\server\\share\\in.log:side", u"\\\\server\\share\\in.log"},
    {u"in.log", std::nullopt},
    {u"C:in.log", std::nullopt},
    {u"C:\\logs\\in.log", std::nullopt},
    {u"\\\\?\\C:\\in.log", std::nullopt},
    {u"\\\\?\\C:", std::nullopt},
    {u"C:", std::nullopt},
};

TEST(WindowsRules, StreamsAndTheFileTheyBelongTo) {
  for (const StreamCase& c : kStreamCases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    const std::optional<std::size_t> at = stream_part_of(c.name);
    // ASSERT ends the case before *at is read when presence differs from what the table expects.
    ASSERT_EQ(at.has_value(), c.host.has_value());
    if (at) {
      EXPECT_EQ(c.name.substr(0, *at), *c.host);
    }
  }
}

struct OpenNameCase {
  const char* name;
  std::u16string given, full;
  std::optional<std::u16string> opened;  // missing: refused
};

// A name of `size` units: `start`, then "\\d" steps, then "x" to fill.
std::u16string long_name(std::u16string start, std::size_t size) {
  while (start.size() + 2 <= size) start += u"\\d";
  if (start.size() < size) start += u'x';
  return start;
}

const std::u16string kFolder = u"C:\\logs\\";
// The longest full name whose "\\?\" form the system takes, and one more.
const std::u16string kLongestFull = long_name(kFolder, kLongestName - 4);
const std::u16string kTooLongFull = long_name(kFolder, kLongestName - 3);

const OpenNameCase kOpenNameCases[] = {
    {"short: as given", u"in.log", u"C:\\logs\\in.log", u"in.log"},
    {"short, with no full name", u"in.log", u"", u"in.log"},
    {"a long spelling of a short name: the full name", long_name(u"a\\..", 300), u"C:\\logs\\x",
     u"C:\\logs\\x"},
    {"a full name past MAX_PATH: the long form", u"x", long_name(kFolder, 300),
     u"\\\\?\\" + long_name(kFolder, 300)},
    {"a share past MAX_PATH", u"x", long_name(u"\\\\server\\share\\", 300),
     u"\\\\?\\UNC\\" + long_name(u"server\\share\\", 298)},
    {"the longest the system takes", u"x", kLongestFull, u"\\\\?\\" + kLongestFull},
    {"one unit longer: refused", u"x", kTooLongFull, std::nullopt},
    {"a share one unit longer: refused", u"x", long_name(u"\\\\server\\s\\", kLongestName - 5),
     std::nullopt},
    {"typed in the long form: as given", u"\\\\?\\C:\\in.log", u"", u"\\\\?\\C:\\in.log"},
    {"the device form: as given", u"\\\\.\\NUL", u"\\\\.\\NUL", u"\\\\.\\NUL"},
    {"the long form, too long: refused", u"\\\\?\\" + kTooLongFull, u"", std::nullopt},
    {"no full name, too long: refused", long_name(u"d", kLongestName + 1), u"", std::nullopt},
};

TEST(WindowsRules, TheNameAFileIsOpenedBy) {
  for (const OpenNameCase& c : kOpenNameCases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals, std::nullopt on both sides counts as the expected refusal.
    EXPECT_EQ(name_to_open(c.given, c.full), c.opened);
  }
}

TEST(WindowsRules, OnlyABareDashIsAStandardStream) {
  EXPECT_TRUE(names_a_standard_stream("-"));
  // Near misses, each expected not to name a standard stream: a relative path to "-", dashes with
  // more characters or spaces around them, the console's input name and a drive-relative dash.
  for (const char* file : {".\\-", "--", "-.txt", " -", "- ", "", "CONIN$", "C:-"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(names_a_standard_stream(file));
  }
}

}  // namespace
}  // namespace relinx
