// The ZIP reader: members written by the host's own ZIP implementation, and hostile archives that
// must be refused with an error, never crash or allocate what a header claims.
#include "zip_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "hostenv.h"
#include "zip_builder.h"

using presenter::ZipReader;
using namespace presenter_test;

namespace {

// Reads a file from the work directory into a string. A failed read marks the test failed without
// stopping it, and the message names the file.
std::string ReadWork(const std::string& name) {
  std::vector<unsigned char> v;
  EXPECT_TRUE(tq::ReadFileBytes(tq::WorkFile(name), v)) << name;
  return std::string(v.begin(), v.end());
}

// Builds deterministic letters, so a later call with the same n reproduces what was stored. For
// example, i=0 gives 'a', i=1 gives 'h', and i=13 gives (91+1)%26=14, which is 'o'.
std::string Repeated(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += char('a' + (i * 7 + i / 13) % 26);
  return s;
}

}  // namespace

// Archives written by Python's zipfile module: stored and deflated members, a comment.
TEST(ZipReader, ReadsArchivesWrittenByTheHost) {
  // Builds two archives in the work directory. host.zip holds three members and an archive
  // comment. host64.zip holds one member that is forced to carry ZIP64 fields even though it has
  // only 100 bytes.
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 -c \""
                        "import zipfile\n"
                        "z = zipfile.ZipFile('host.zip', 'w')\n"
                        "z.writestr(zipfile.ZipInfo('a/stored.txt'), 'plain bytes')\n"
                        "z.writestr('b/deflated.xml', '<x>' + 'abc' * 5000 + '</x>', zipfile.ZIP_DEFLATED)\n"
                        "z.writestr('empty', '', zipfile.ZIP_DEFLATED)\n"
                        "z.comment = b'trailing comment'\n"
                        "z.close()\n"
                        "z = zipfile.ZipFile('host64.zip', 'w', allowZip64=True)\n"
                        "with z.open('big.bin', 'w', force_zip64=True) as f: f.write(b'x' * 100)\n"
                        "z.close()\""),
            0);
  const std::string bytes = ReadWork("host.zip");
  ZipReader zip;
  std::string error, out;
  ASSERT_TRUE(zip.Open(bytes, error)) << error;
  // The archive comment is not counted; only the three members are.
  EXPECT_EQ(zip.EntryCount(), 3u);
  ASSERT_TRUE(zip.Read("a/stored.txt", out, error)) << error;
  EXPECT_EQ(out, "plain bytes");
  ASSERT_TRUE(zip.Read("b/deflated.xml", out, error)) << error;
  // 15007 is 3 for "<x>", plus 3 x 5000, plus 4 for "</x>".
  EXPECT_EQ(out.size(), 15007u);
  EXPECT_EQ(out.substr(0, 6), "<x>abc");
  ASSERT_TRUE(zip.Read("empty", out, error)) << error;
  EXPECT_TRUE(out.empty());
  // A name that is not in the directory fails, and the error text contains that name.
  EXPECT_FALSE(zip.Read("missing", out, error));
  EXPECT_NE(error.find("missing"), std::string::npos);

  const std::string zip64 = ReadWork("host64.zip");
  ZipReader z64;
  // ZIP64 may be refused at Open or at Read. Whichever call fails leaves its message in error, and
  // that message must mention ZIP64.
  bool opened = z64.Open(zip64, error);
  if (opened) opened = z64.Read("big.bin", out, error);
  EXPECT_FALSE(opened);
  EXPECT_NE(error.find("ZIP64"), std::string::npos) << error;
}

// Bytes after the end record (a copy padded on its way, a signature appended) do not hide the archive:
// the host's ZIP reader takes such a file, and so does ours, with every member whole.
TEST(ZipReader, ReadsArchivesWithBytesAfterTheEndRecord) {
  const std::vector<ZipMember> members = {{"one.xml", Repeated(3000), true}, {"two.bin", "stored data", false}};
  ZipLayout l;
  // BuildZip records in l where the end record and each central header start. The damage cases
  // below patch fields at fixed distances from those offsets.
  const std::string good = BuildZip(members, &l);
  const struct {
    const char* what;
    std::string tail;
  } cases[] = {{"one zero byte", std::string(1, '\0')},
               {"a line break", "\n"},
               {"a kilobyte of padding", std::string(1024, '\xAA')}};
  for (const auto& c : cases) {
    // Appending bytes leaves every offset in the archive unchanged. The end record simply stops
    // being the last bytes of the file.
    const std::string z = good + c.tail;
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("tail.zip"), z.data(), z.size()));
    std::string host;
    // Python reads the same padded file. Its output is the reference, so the test fails if the
    // host's reader would reject the tail.
    EXPECT_EQ(tq::RunHost("/usr/bin/python3 -c \"import zipfile; z = zipfile.ZipFile('tail.zip'); "
                          "print(len(z.read('one.xml')), z.read('two.bin').decode())\"",
                          &host),
              0)
        << c.what << ": " << host;
    EXPECT_EQ(host, "3000 stored data\n") << c.what;
    ZipReader zip;
    std::string error, out;
    ASSERT_TRUE(zip.Open(z, error)) << c.what << ": " << error;
    EXPECT_EQ(zip.EntryCount(), 2u) << c.what;
    ASSERT_TRUE(zip.Read("one.xml", out, error)) << c.what << ": " << error;
    EXPECT_EQ(out, Repeated(3000)) << c.what;
    ASSERT_TRUE(zip.Read("two.bin", out, error)) << c.what << ": " << error;
    EXPECT_EQ(out, "stored data") << c.what;
  }
}

// Each case damages a valid two-member archive; every one must be refused (on open or on read)
// with an error naming the fault.
TEST(ZipReader, RefusesMalformedArchives) {
  const std::vector<ZipMember> members = {{"one.xml", Repeated(3000), true}, {"two.bin", "stored data", false}};
  ZipLayout l;
  const std::string good = BuildZip(members, &l);
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* expect;  // part of the error text
  };
  // Offsets follow the standard ZIP layout. End record: +4 disk number, +8 entries on this disk,
  // +10 total entries, +16 directory offset. Central header: +8 flags, +10 method, +16 CRC, +20
  // compressed size, +24 uncompressed size, +28 name length, +42 local header offset, +46 name.
  const Case cases[] = {
      {"zip64 entry count", [&](std::string& z) { PatchU16(z, l.endOffset + 10, 0xFFFF); PatchU16(z, l.endOffset + 8, 0xFFFF); }, "ZIP64"},
      {"zip64 sizes", [&](std::string& z) { PatchU32(z, l.centralOffsets[0] + 24, 0xFFFFFFFF); }, "ZIP64"},
      {"zip64 locator", [&](std::string& z) {
         // Inserts a ZIP64 locator signature followed by 16 zero bytes just before the end record.
         // The central directory sits before the insertion point, so its recorded offset stays
         // valid.
         std::string loc;
         PutU32(loc, 0x07064b50);
         loc.append(16, '\0');
         z.insert(l.endOffset, loc);
       }, "ZIP64"},
      {"encrypted", [&](std::string& z) { PatchU16(z, l.centralOffsets[0] + 8, 1); }, "encrypted"},
      {"method 12", [&](std::string& z) { PatchU16(z, l.centralOffsets[0] + 10, 12); }, "method 12"},
      {"bad crc", [&](std::string& z) { PatchU32(z, l.centralOffsets[1] + 16, 0x12345678); }, "CRC"},
      {"size smaller than data", [&](std::string& z) { PatchU32(z, l.centralOffsets[0] + 24, 100); }, "damaged"},
      {"size larger than data", [&](std::string& z) { PatchU32(z, l.centralOffsets[0] + 24, 5000); }, "damaged"},
      {"huge declared size", [&](std::string& z) { PatchU32(z, l.centralOffsets[0] + 24, 0xFFFFFF00); }, "too large"},
      {"compressed size past end", [&](std::string& z) { PatchU32(z, l.centralOffsets[1] + 20, 0x7FFFFFFF); }, "past the end"},
      {"local offset outside", [&](std::string& z) { PatchU32(z, l.centralOffsets[1] + 42, 0x7FFFFFF0); }, "local header"},
      {"stored sizes differ", [&](std::string& z) { PatchU32(z, l.centralOffsets[1] + 24, 3); }, "inconsistent"},
      {"directory offset outside", [&](std::string& z) { PatchU32(z, l.endOffset + 16, 0x7FFFFFF0); }, "outside"},
      {"directory count too high", [&](std::string& z) { PatchU16(z, l.endOffset + 8, 3); PatchU16(z, l.endOffset + 10, 3); }, "damaged"},
      {"multi-disk", [&](std::string& z) { PatchU16(z, l.endOffset + 4, 1); }, "multi-disk"},
      {"name length runs off", [&](std::string& z) { PatchU16(z, l.centralOffsets[1] + 28, 0xFFFF); }, "damaged"},
      {"repeated name", [&](std::string& z) { z.replace(l.centralOffsets[1] + 46, 7, "one.xml"); }, "repeated"},
      {"no end record", [&](std::string& z) { z.resize(l.endOffset); }, "end of central directory"},
  };
  for (const Case& c : cases) {
    // Each case starts from an undamaged copy, so the faults never add up.
    std::string z = good;
    c.damage(z);
    ZipReader zip;
    std::string error, out;
    bool ok = zip.Open(z, error);
    // Some damage only shows when a member is read. Both members are read because some cases
    // damage the second one.
    if (ok) ok = zip.Read("one.xml", out, error) && zip.Read("two.bin", out, error);
    EXPECT_FALSE(ok) << c.what;
    // The error must name the fault, not merely be non-empty.
    EXPECT_NE(error.find(c.expect), std::string::npos) << c.what << ": " << error;
  }
}

// A deflate stream that expands to far more than its header says is stopped at the declared size.
TEST(ZipReader, DeclaredSizeBoundsInflation) {
  ZipLayout l;
  // 20u << 20 is 20,971,520 zero bytes, which deflate to a stream far shorter than the data.
  std::string z = BuildZip({{"bomb", std::string(20u << 20, '\0'), true}}, &l);
  // The declared uncompressed size becomes 1000, so inflation overruns it after the first 1000
  // bytes.
  PatchU32(z, l.centralOffsets[0] + 24, 1000);
  ZipReader zip;
  std::string error, out;
  ASSERT_TRUE(zip.Open(z, error)) << error;
  EXPECT_FALSE(zip.Read("bomb", out, error));
  // A refused read must not hand back the part it inflated.
  EXPECT_TRUE(out.empty());
}

// Truncated at every length and with random bytes changed, the reader returns and never crashes.
TEST(ZipReader, SurvivesTruncationAndBitFlips) {
  const std::string good = BuildZip({{"a.xml", Repeated(2000), true}, {"b", "bbbb", false}, {"c.xml", "<c/>", true}});
  // Every prefix from the empty string up to one byte short of the whole archive.
  for (size_t n = 0; n < good.size(); n++) {
    ZipReader zip;
    std::string error, out;
    const std::string cut = good.substr(0, n);
    if (zip.Open(cut, error)) {
      zip.Read("a.xml", out, error);
      zip.Read("b", out, error);
    }
  }
  // A fixed seed makes every corrupted archive the same on each run. Round r changes 1 + r % 6
  // bytes, so between one and six.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; round++) {
    std::string z = good;
    for (int k = 0; k < 1 + round % 6; k++) z[rng() % z.size()] = char(rng());
    ZipReader zip;
    std::string error, out;
    if (zip.Open(z, error))
      for (const char* name : {"a.xml", "b", "c.xml"}) zip.Read(name, out, error);
  }
  // Only returning matters here; a crash or a fault would end the test before this point.
  SUCCEED();
}
