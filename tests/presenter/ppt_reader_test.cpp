// The binary presentation reader on files built here from the format's published structure (and
// checked by the host's own compound-file reader), and on damaged ones.
#include "ppt_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "compound_file.h"
#include "gdiplus_session.h"
#include "hostenv.h"
#include "metafile_probe.h"
#include "ppt_builder.h"
#include "slide_painter.h"

using namespace presenter;
using namespace presenter_test;

namespace {

const std::vector<PptSlide> kSlides = {
    {L"Quarterly \u00fcbersicht \u2713", "first body line\rsecond line", L"drawn note"},
    {L"Second", "", L""},
    {L"", "", L"only drawing text"},
};

std::vector<std::wstring> TextsOf(const SlideModel& s) {
  std::vector<std::wstring> t;
  for (const ShapeModel& m : s.shapes)
    for (const TextParagraph& p : m.paragraphs) t.push_back(p.text);
  return t;
}

}  // namespace

TEST(PptReader, ReadsSlideSizeListAndTexts) {
  // Padding pushes the document stream past the mini-stream cutoff; without it the stream lives
  // in the mini stream. Both must read the same.
  for (size_t padding : {size_t(0), size_t(6000)}) {
    // The built slide size is 5760 x 3240 and the expected deck size is 1587.5 times that (5760 →
    // 9144000, 3240 → 5143500), so this also checks the unit scaling.
    const std::string file = BuildPpt(PptDocument(kSlides, 5760, 3240, padding));
    Deck deck;
    std::string error;
    ASSERT_TRUE(LoadDeckFromBytes(file, deck, error)) << error;
    EXPECT_EQ(deck.cx, 9144000);
    EXPECT_EQ(deck.cy, 5143500);
    ASSERT_EQ(deck.slides.size(), 3u);
    // The body's "\r" line break comes back as "\n". Paragraphs follow shape order: title, body,
    // then the drawing's text.
    EXPECT_EQ(TextsOf(deck.slides[0]),
              (std::vector<std::wstring>{L"Quarterly \u00fcbersicht \u2713", L"first body line\nsecond line",
                                         L"drawn note"}));
    EXPECT_TRUE(deck.slides[0].shapes[0].isTitle);
    // The empty body and drawing text of the second slide add no paragraph, so only its title
    // remains.
    EXPECT_EQ(TextsOf(deck.slides[1]), std::vector<std::wstring>{L"Second"});
    EXPECT_EQ(TextsOf(deck.slides[2]), std::vector<std::wstring>{L"only drawing text"});
  }
}

// The host's compound-file reader sees the streams of a file built here, so the reader above is
// checked against the real format, not only against this test's writer.
TEST(PptReader, HostReadsTheBuiltCompoundFile) {
  // The 6000 bytes of padding make sure the document stream reaches offsets 6000–6015. The host
  // script prints those bytes as lowercase hex after the sorted stream names and sizes.
  const PptStreams s = PptDocument(kSlides, 5760, 4320, 6000);
  const std::string file = BuildPpt(s);
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("built.ppt"), file.data(), file.size()));
  std::string out;
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 -c \""
                        "import olefile\n"
                        "o = olefile.OleFileIO('built.ppt')\n"
                        "for e in sorted(o.listdir()): print('/'.join(e), o.get_size('/'.join(e)))\n"
                        "print(o.openstream('PowerPoint Document').read()[6000:6016].hex())\"",
                        &out),
            0)
      << out;
  // The sorted listing puts "Current User" before "PowerPoint Document", so both size lines must
  // open the script's output exactly.
  const std::string expect = "Current User " + std::to_string(s.currentUser.size()) + "\nPowerPoint Document " +
                             std::to_string(s.document.size()) + "\n";
  EXPECT_EQ(out.substr(0, expect.size()), expect) << out;
  CompoundFile cfb;
  std::string error, doc;
  ASSERT_TRUE(cfb.Open(file, error)) << error;
  // The stream is asked for in lowercase, and the read must still succeed.
  ASSERT_TRUE(cfb.ReadStream(L"powerpoint document", doc, error)) << error;
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // Hex digits are built here in the same lowercase form that Python's bytes.hex prints, so a
  // plain substring search compares the two reads.
  for (size_t i = 6000; i < 6016; i++) {
    hex += kHex[uint8_t(doc[i]) >> 4];
    hex += kHex[uint8_t(doc[i]) & 15];
  }
  EXPECT_NE(out.find(hex), std::string::npos) << out;
}

// A later edit's persist directory replaces a slide; older edits only fill the gaps.
TEST(PptReader, NewestUserEditWins) {
  // AppendEdit adds a later user edit whose persist id 3 maps to the second slide. The test
  // expects that slide's texts to become "Second" then "edited later", while the first slide keeps
  // its older content.
  PptStreams s = PptDocument(kSlides);
  AppendEdit(s, 3, SlideContainer(L"edited later"));
  Deck deck;
  std::string error;
  ASSERT_TRUE(LoadDeckFromBytes(BuildPpt(s), deck, error)) << error;
  ASSERT_EQ(deck.slides.size(), 3u);
  EXPECT_EQ(TextsOf(deck.slides[1]), (std::vector<std::wstring>{L"Second", L"edited later"}));
  EXPECT_EQ(TextsOf(deck.slides[0]).back(), L"drawn note");
}

// Every case below must be refused, with an error containing the listed word.
TEST(PptReader, RefusesDamagedFiles) {
  const PptStreams good = PptDocument(kSlides, 5760, 4320, 6000);
  CfbLayout layout;
  // The layout records where the FAT and directory sectors were placed, so the cases can patch
  // exact header, FAT and directory offsets.
  const std::string goodFile = BuildCompoundFile({{L"Current User", good.currentUser}, {L"PowerPoint Document", good.document}}, &layout);
  struct Case {
    const char* what;
    std::string file;
    const char* expect;
  };
  auto withUser = [&](const std::string& user) {
    return BuildCompoundFile({{L"Current User", user}, {L"PowerPoint Document", good.document}});
  };
  auto patched = [&](size_t at, uint32_t v) {
    std::string f = goodFile;
    PatchU32(f, at, v);
    return f;
  };
  PptStreams loop = PptDocument(kSlides);
  // As the trailing comment says, lastEdit + 16 holds the previous-edit offset. Pointing it back
  // at the same edit makes the chain loop.
  PatchU32(loop.document, loop.lastEdit + 8 + 8, loop.lastEdit);  // previous edit = itself
  PptStreams flat = PptDocument(kSlides, 0, 4320);
  PptStreams badPersist = PptDocument(kSlides);
  // The persist directory record is located by the header bytes that PersistDirectory and the
  // built document share.
  const size_t dirAt = badPersist.document.find(PersistDirectory(1, {0}).substr(0, 2) + std::string("\x72\x17", 2));
  ASSERT_NE(dirAt, std::string::npos);
  // The field after the 8-byte record header gets 1 in its low bits and 4000 from bit 20 up. As
  // the trailing comment says, it then claims 4000 offsets, far more than the record holds.
  PatchU32(badPersist.document, dirAt + 8, 1 | 4000u << 20);  // claims 4000 offsets
  // The "stream size" cases patch offset 0x78 of the third 128-byte directory entry, counted from
  // after the header and FAT sectors. The "beyond chain" value is the document size rounded up to
  // whole 512-byte sectors plus one byte, e.g. 6100 → 6144 + 1.
  const Case cases[] = {
      {"encrypted", withUser(CurrentUser(good.lastEdit, 0xF3D1C4DF)), "encrypted"},
      {"no user edit anywhere",
       BuildCompoundFile({{L"Current User", CurrentUser(3)}, {L"PowerPoint Document", PptRecord(0, 0, 0x2EEE, "pad")}}),
       "current-user"},
      {"edit chain loops", BuildPpt(loop), "loops"},
      {"persist directory overruns", BuildPpt(badPersist), "persist directory"},
      {"slide size zero", BuildPpt(flat), "slide size"},
      {"no document stream", BuildCompoundFile({{L"WordDocument", std::string(5000, 'w')}}), "not a presentation"},
      {"sector size", patched(0x1C, 0xFFFE | 10u << 16), "header"},
      {"FAT count", patched(0x2C, 0x7FFFFFFF), "FAT sectors"},
      {"FAT sector outside", patched(0x4C, 0x00FFFFFF), "beyond the end"},
      {"directory chain loops", patched(512 + 4 * layout.directorySector, layout.directorySector), "loops"},
      {"directory start outside", patched(0x30, 0x00FFFFF0), "outside"},
      {"mini FAT count", patched(0x40, 0x7FFFFFFF), "mini FAT"},
      {"stream size huge", patched(512 + 512 * layout.fatSectors + 2 * 128 + 0x78, 0x7FFFFFFF), "larger than the file"},
      {"stream size beyond chain", patched(512 + 512 * layout.fatSectors + 2 * 128 + 0x78,
                                          uint32_t((good.document.size() + 511) / 512 * 512 + 1)),
       "shorter"},
      {"truncated header", goodFile.substr(0, 300), "not a compound file"},
  };
  // A fresh Deck and error string per case keep one case's leftovers from satisfying the next.
  for (const Case& c : cases) {
    Deck deck;
    std::string error;
    EXPECT_FALSE(LoadDeckFromBytes(c.file, deck, error)) << c.what;
    EXPECT_NE(error.find(c.expect), std::string::npos) << c.what << ": " << error;
  }
}

// Without a readable current-user record the newest user edit is the document stream's last one, as
// the presentation application and other readers find it: the deck opens with its slides, the later
// edit's slide text included. An encrypted file stays refused.
TEST(PptReader, OpensWithoutAReadableCurrentUserRecord) {
  // This document holds the slides plus a later edit. In every case below, that edit's text
  // showing up on the second slide proves the reader found the stream's last edit without the
  // current-user record.
  PptStreams s = PptDocument(kSlides);
  AppendEdit(s, 3, SlideContainer(L"edited later"));
  auto withUser = [&](const std::string& user) {
    return BuildCompoundFile({{L"Current User", user}, {L"PowerPoint Document", s.document}});
  };
  const struct {
    const char* what;
    std::string file;
  } cases[] = {
      {"no current-user stream", BuildCompoundFile({{L"PowerPoint Document", s.document}})},
      {"empty current-user stream", withUser("")},
      {"cut short", withUser(s.currentUser.substr(0, 14))},
      {"not a current-user record", withUser(PptRecord(0, 0, 0x2EEE, s.currentUser))},
      {"unknown header token", withUser(CurrentUser(s.lastEdit, 0x12345678))},
      {"edit offset points at no edit", withUser(CurrentUser(3))},
      {"edit offset past the stream", withUser(CurrentUser(0x7FFFFFF0))},
  };
  for (const auto& c : cases) {
    Deck deck;
    std::string error;
    // An ASSERT is used here because the next line indexes slides[1].
    ASSERT_TRUE(LoadDeckFromBytes(c.file, deck, error)) << c.what << ": " << error;
    ASSERT_EQ(deck.slides.size(), 3u) << c.what;
    EXPECT_EQ(TextsOf(deck.slides[1]), (std::vector<std::wstring>{L"Second", L"edited later"})) << c.what;
  }
  Deck deck;
  std::string error;
  // A readable current-user record carrying the encryption token still refuses the file, unlike
  // the unknown token above.
  EXPECT_FALSE(LoadDeckFromBytes(withUser(CurrentUser(s.lastEdit, 0xF3D1C4DF)), deck, error));
  EXPECT_NE(error.find("encrypted"), std::string::npos) << error;
}

// An empty file named as a presentation is a new presentation: one blank slide of the default size.
// Any other empty file is refused.
TEST(PptReader, EmptyPresentationFileHasOneBlankSlide) {
  // The extension is matched without regard to case, as "EMPTY.PPTX" shows. The expected default
  // size is 9144000 x 6858000.
  for (const char* name : {"empty.ppt", "EMPTY.PPTX", "empty.pps"}) {
    const std::string path = tq::WorkFile(name);
    ASSERT_TRUE(tq::WriteFileBytes(path, "", 0));
    Deck deck;
    std::string error;
    // Widening byte by byte works because these work paths are plain ASCII.
    ASSERT_TRUE(LoadDeck(std::wstring(path.begin(), path.end()), deck, error)) << name << ": " << error;
    ASSERT_EQ(deck.slides.size(), 1u) << name;
    EXPECT_TRUE(deck.slides[0].shapes.empty()) << name;
    EXPECT_EQ(deck.cx, 9144000) << name;
    EXPECT_EQ(deck.cy, 6858000) << name;
  }
  // "empty.ppt.bak" shows that only the final extension decides, and a name with no extension is
  // refused too.
  for (const char* name : {"empty.bin", "empty.ppt.bak", "empty"}) {
    const std::string path = tq::WorkFile(name);
    ASSERT_TRUE(tq::WriteFileBytes(path, "", 0));
    Deck deck;
    std::string error;
    EXPECT_FALSE(LoadDeck(std::wstring(path.begin(), path.end()), deck, error)) << name;
    EXPECT_NE(error.find("empty"), std::string::npos) << name << ": " << error;
  }
}

// Nothing is expected of the loads. The test passes as long as truncated or altered input neither
// crashes nor hangs the reader.
TEST(PptReader, SurvivesTruncationAndBitFlips) {
  PptStreams s = PptDocument(kSlides, 5760, 4320, 6000);
  AppendEdit(s, 2, SlideContainer(L"again"));
  const std::string good = BuildPpt(s);
  // The file is cut every 7 bytes, from empty to almost whole.
  for (size_t n = 0; n < good.size(); n += 7) {
    Deck deck;
    std::string error;
    LoadDeckFromBytes(good.substr(0, n), deck, error);
  }
  // The fixed seed makes the 3000 mutations repeatable. Each round overwrites 1 to 5 random bytes,
  // cycling by round % 5.
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; round++) {
    std::string f = good;
    for (int k = 0; k < 1 + round % 5; k++) f[rng() % f.size()] = char(rng());
    Deck deck;
    std::string error;
    LoadDeckFromBytes(f, deck, error);
  }
  SUCCEED();
}

// The slides' texts are drawn: the title band of a slide with a title has dark text pixels, the
// same band of a slide without text has none.
TEST(PptReader, ExportDrawsTheTexts) {
  GdiplusSession gdiplus;
  // The title of W characters gives wide, dense glyphs. The second slide has no text at all.
  const std::string file = BuildPpt(PptDocument({{L"WWWWWWWW", "", L""}, {L"", "", L""}}));
  Deck deck;
  std::string error;
  ASSERT_TRUE(LoadDeckFromBytes(file, deck, error)) << error;
  int dark[2] = {0, 0};
  for (size_t slide = 0; slide < 2; slide++) {
    const std::wstring path = std::wstring(L"ppt") + wchar_t(L'1' + slide) + L".emf";
    const std::string work = tq::WorkFile("ppt" + std::to_string(slide + 1) + ".emf");
    ASSERT_TRUE(ExportSlide(deck, slide, std::wstring(work.begin(), work.end()), MetafileFormat::Emf, 640, 480, error))
        << error;
    const Playback p = PlayMetafile(std::wstring(work.begin(), work.end()), 640, 480);
    ASSERT_TRUE(p.loaded);
    // The band spans rows 30–114 and columns 40–599 of the 640 x 480 playback. A pixel counts as
    // dark when its red channel is below 100.
    for (int y = 30; y < 115; y++)
      for (int x = 40; x < 600; x++) dark[slide] += GetRValue(p.At(x, y)) < 100;
  }
  // More than 200 dark pixels show the title was drawn. The blank slide must have none in the same
  // band.
  EXPECT_GT(dark[0], 200);
  EXPECT_EQ(dark[1], 0);
}
