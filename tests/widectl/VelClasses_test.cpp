// Wide string lists: text cutting, files with and without byte-order marks (checked against files
// that the host writes and reads), the 8-bit view, copying to and from 8-bit lists, and the sorted
// list.
#include <windows.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelClasses.h"
#include "VelSysUtils.h"
#include "failingalloc.h"
#include "faultloop.h"
#include "hostenv.h"

namespace {

// Greek, a smiley and Chinese: none of it is in the system ANSI code page.
const std::wstring kWide = L"\x0395\x03BB\x03BB\x03B7\x03BD\x03B9\x03BA\x03AC \x263A \x4E2D\x6587";
// The same text as kWide in UTF-8. It is embedded in host scripts and compared with host output,
// which requires the narrow literal to be stored as UTF-8 bytes.
const char* const kWideUtf8 = "Ελληνικά ☺ 中文";

// Copies the list into a vector so a whole list can be compared in one EXPECT_EQ.
std::vector<std::wstring> Items(const TWideStrings& list) {
  std::vector<std::wstring> items;
  for (int i = 0; i < list.Count(); ++i) items.push_back(list[i]);
  return items;
}

// Widens byte by byte, which suits the ASCII work-file paths used here.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Has the host write `text` in `encoding` (a Python codec name), after `prefixHex` raw bytes.
void HostWrite(const std::string& name, const std::string& prefixHex, const std::string& encoding,
               const std::string& extraHex = "") {
  std::string out;
  // The script writes the prefix bytes (the mark), then both lines encoded in the given codec,
  // each ended by CRLF, then the extra bytes. For example, prefix "fffe" with "utf-16-le" gives a
  // marked little-endian file. The escaped \\r\\n becomes CR LF inside the Python literal.
  const std::string script = "import sys; open(sys.argv[1],'wb').write(bytes.fromhex('" + prefixHex +
                             "') + '" + kWideUtf8 + "\\r\\nzweite Zeile\\r\\n'.encode('" + encoding +
                             "') + bytes.fromhex('" + extraHex + "'))";
  // The bare file name is passed as argv[1], so the test relies on the host writing into the
  // directory that tq::WorkFile names. A nonzero exit fails the test and prints the host's output.
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 -c " + tq::ShellQuote(script) + " " + name, &out), 0) << out;
}

// Each fixture test gets a fresh, empty, unsorted list.
class VelStringListTest : public ::testing::Test {
 protected:
  TVelStringList list;
};

}  // namespace

// Each of CR LF, a lone CR, a lone LF and U+2028 ends a line, and CR followed by U+2028 counts as
// one break. Text stops at the first NUL, so the 8-character case drops "c". A trailing break adds
// no empty item: "" gives none and "\r\n" gives one empty item.
TEST(VelWideStrings, SetWholeTextCutsLines) {
  struct Case {
    std::wstring text;
    std::vector<std::wstring> items;
  } cases[] = {
      {L"a\r\nb\r\n", {L"a", L"b"}},
      {L"a\r\x2028" L"b", {L"a", L"b"}},
      {L"a\rb\nc", {L"a", L"b", L"c"}},
      {L"a\n\nb", {L"a", L"", L"b"}},
      {std::wstring(L"a\r\nb\0c\r\n", 8), {L"a", L"b"}},
      {L"", {}},
      {L"\r\n", {L""}},
  };
  TVelStringList list;
  for (const Case& c : cases) {
    list.SetWholeText(c.text);
    // The case's index, from its position in the array.
    EXPECT_EQ(Items(list), c.items) << "case " << (&c - cases);
  }
  list.SetWholeText(L"x\ny");
  // GetWholeText ends every item with CR LF, the last one included.
  EXPECT_EQ(list.GetWholeText(), L"x\r\ny\r\n");
}

TEST(VelWideStrings, SettingsAndNameParts) {
  TVelStringList list;
  EXPECT_EQ(list.ItemDelimiter(), L',');
  EXPECT_EQ(list.QuoteCharacter(), L'"');
  list.SetNamePartSeparator(L':');
  list.SetWholeText(L"colour\nsize:10\ncolour:red");
  // Name lookup ignores case. "colour" alone has no ':' and so has no name part, which makes the
  // first match index 2.
  EXPECT_EQ(list.IndexOfNamePart(L"COLOUR"), 2);  // the item without a separator does not count
  EXPECT_EQ(list.IndexOfNamePart(L"weight"), -1);
  // Plain IndexOf also ignores case by default.
  EXPECT_EQ(list.IndexOf(L"SIZE:10"), 1);
  // Move takes item 2 out and inserts it at index 0, shifting the others down.
  list.Move(2, 0);
  EXPECT_EQ(Items(list), (std::vector<std::wstring>{L"colour:red", L"colour", L"size:10"}));
}

// The byte-order mark picks the decoding and is recorded in LoadedFileCharSet. The mark itself
// never appears in the first item.
TEST(VelWideStrings, LoadsHostFilesByMark) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* encoding;
    TWideTextCharSet charSet;
  } cases[] = {
      {"le.txt", "fffe", "utf-16-le", wtcUtf16LE},
      {"be.txt", "feff", "utf-16-be", wtcUtf16BE},
      {"u8.txt", "efbbbf", "utf-8", wtcUtf8},
  };
  for (const Case& c : cases) {
    HostWrite(c.name, c.prefix, c.encoding);
    TVelStringList list;
    list.LoadFromFile(Widen(tq::WorkFile(c.name)));
    EXPECT_EQ(list.LoadedFileCharSet, c.charSet) << c.name;
    EXPECT_EQ(Items(list), (std::vector<std::wstring>{kWide, L"zweite Zeile"})) << c.name;
  }
}

TEST(VelWideStrings, LoadsUnmarkedFileAsAnsiAndDropsOddByte) {
  // Without a mark the file is 8-bit text of the system ANSI code page.
  const UINT acp = GetACP();
  std::string out;
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 -c " +
                            tq::ShellQuote("import sys; open('ansi.txt','wb').write('caf\\u00e9\\r\\nx'.encode('cp" +
                                           std::to_string(acp) + "'))"),
                        &out),
            0)
      << out;
  TVelStringList list;
  list.LoadFromFile(Widen(tq::WorkFile("ansi.txt")));
  EXPECT_EQ(list.LoadedFileCharSet, wtcAnsi);
  EXPECT_EQ(Items(list), (std::vector<std::wstring>{L"caf\x00E9", L"x"}));

  // A UTF-16 file of odd length: its last byte is no part of the text.
  HostWrite("odd.txt", "fffe", "utf-16-le", "41");
  list.LoadFromFile(Widen(tq::WorkFile("odd.txt")));
  EXPECT_EQ(Items(list), (std::vector<std::wstring>{kWide, L"zweite Zeile"}));
}

TEST(VelWideStrings, SavedFilesReadByHost) {
  TVelStringList list;
  list.Add(kWide);
  list.Add(L"zweite Zeile");
  // SaveToFile writes the FF FE mark and then UTF-16LE text, with CR LF after every item. The host
  // script asserts the mark and prints the lines joined by '|'.
  list.SaveToFile(Widen(tq::WorkFile("marked.txt")));
  std::string out;
  // The host checks the mark and decodes the rest; it prints the lines it found as UTF-8.
  const std::string check =
      "import sys; b=open(sys.argv[1],'rb').read(); assert b[:2]==b'\\xff\\xfe', b[:4]; "
      "sys.stdout.write(b[2:].decode('utf-16-le').replace('\\r\\n','|'))";
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 -c " + tq::ShellQuote(check) + " marked.txt", &out), 0) << out;
  EXPECT_EQ(out, std::string(kWideUtf8) + "|zweite Zeile|");

  // The abstract list's own save writes no mark.
  TVelFileStream stream(Widen(tq::WorkFile("plain.txt")), vfmCreate);
  // Qualifying the call skips TVelStringList's override. The host decodes the whole file without
  // skipping a mark, so any mark would appear as U+FEFF and fail the comparison.
  list.TWideStrings::SaveToStream(&stream);
  const std::string plain =
      "import sys; sys.stdout.write(open(sys.argv[1],'rb').read().decode('utf-16-le').replace('\\r\\n','|'))";
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 -c " + tq::ShellQuote(plain) + " plain.txt", &out), 0) << out;
  EXPECT_EQ(out, std::string(kWideUtf8) + "|zweite Zeile|");

  // And read back: the marked file round-trips.
  TVelStringList back;
  back.LoadFromFile(Widen(tq::WorkFile("marked.txt")));
  // Loading back the marked file must give item-for-item the list that was saved.
  EXPECT_TRUE(back.EqualsList(&list));
}

TEST(VelWideStrings, StreamsWithAndWithoutMarkDetection) {
  ui::TMemoryStream stream;
  // A UTF-8 mark, 'h', é as C3 A9, then LF.
  const unsigned char utf8[] = {0xEF, 0xBB, 0xBF, 'h', 0xC3, 0xA9, '\n'};
  stream.WriteBuffer(utf8, sizeof utf8);
  TVelStringList list;
  stream.SetPosition(0);
  list.LoadFromStream(&stream);
  EXPECT_EQ(Items(list), std::vector<std::wstring>{L"h\x00E9"});
  // Without detection the same bytes are UTF-16 little-endian: 7 bytes are three code units.
  stream.SetPosition(0);
  list.LoadFromStreamWithMark(&stream, false);
  ASSERT_EQ(list.Count(), 1);
  // The seven bytes pair up little-endian: EF BB gives 0xBBEF, BF 68 gives 0x68BF and C3 A9 gives
  // 0xA9C3. The odd LF byte is dropped, so there is no line break and one item.
  EXPECT_EQ(list[0], std::wstring(L"\xBBEF\x68BF\xA9C3"));
  // A stream shorter than any mark is 8-bit text and stays where it was.
  ui::TMemoryStream shortStream;
  shortStream.WriteBuffer("z", 1);
  shortStream.SetPosition(0);
  // One byte is too short for any mark, so detection reports 8-bit text and restores the stream
  // position.
  EXPECT_EQ(DetectStreamCharSet(&shortStream), wtcAnsi);
  EXPECT_EQ(shortStream.GetPosition(), 0);
}

TEST(VelWideStrings, AnsiViewConvertsEveryItem) {
  TVelStringList list;
  list.Add(L"\x263A" L"a");
  list.Add(L"plain");
  TAnsiStrings* view = list.AnsiStrings();
  EXPECT_EQ(view->Get(0), "?a");  // outside the code page: its default character
  EXPECT_EQ(view->GetTextStr(), "?a\r\nplain\r\n");
  // Adding through the view converts from the ANSI page. The test assumes that page maps 0xE9 to
  // é.
  view->Add("caf\xE9");
  EXPECT_EQ(list[2], L"caf\x00E9");

  ui::TMemoryStream stream;
  // Saving and loading in UTF-8 through the view keeps the smiley that the ANSI Get turned into
  // '?'. Loading replaces all items.
  view->SaveToStreamInCodePage(&stream, CP_UTF8);
  stream.SetPosition(0);
  view->LoadFromStreamInCodePage(&stream, CP_UTF8);
  EXPECT_EQ(Items(list), (std::vector<std::wstring>{L"\x263A" L"a", L"plain", L"caf\x00E9"}));

  ui::TStringList ansi;
  ansi.Add("one");
  ansi.NameValueSeparator = ':';
  // SetAnsiStrings replaces the whole content with the 8-bit list's items.
  list.SetAnsiStrings(&ansi);
  EXPECT_EQ(Items(list), std::vector<std::wstring>{L"one"});
}

TEST(VelWideStrings, AssignsToAndFromEightBitLists) {
  ui::TStringList ansi;
  ansi.AddObject("x=1", &ansi);
  ansi.NameValueSeparator = ':';
  TVelStringList wide;
  // The 8-bit list's characters replace the values but leave the set flags: an unset separator
  // still reads as its default afterwards, a set one takes the source's.
  TVelStringList fresh;
  fresh.Assign(&ansi);
  EXPECT_EQ(fresh.NamePartSeparator(), L'=');
  // Setting the separator first marks it as set, so the next Assign takes the 8-bit list's ':'.
  wide.SetNamePartSeparator(L'#');
  wide.Assign(&ansi);
  EXPECT_EQ(Items(wide), std::vector<std::wstring>{L"x=1"});
  EXPECT_EQ(wide.GetObjectAt(0), &ansi);
  EXPECT_EQ(wide.NamePartSeparator(), L':');

  wide.Add(kWide);
  ui::TStringList back;
  // Copying to an 8-bit list carries the objects and the separator back. The wide item arrives in
  // its lossy ANSI form.
  back.Assign(&wide);
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back.Get(0), "x=1");
  EXPECT_EQ(back.GetObject(0), &ansi);
  EXPECT_EQ(back.Get(1), WideToAnsi(kWide));
  EXPECT_EQ(back.NameValueSeparator, ':');

  TVelStringList copy;
  copy.Assign(&wide);
  EXPECT_TRUE(copy.EqualsList(&wide));
  // Assigning from null raises a conversion error, not a crash.
  EXPECT_THROW(wide.Assign(nullptr), ui::EConvertError);
}

TEST(VelWideStrings, FileStreamErrorsNameTheFile) {
  // The path lies under a directory named "none" that the test never creates, so both opening and
  // creating fail. The smiley checks that the message keeps wide characters.
  const std::wstring name = Widen(tq::WorkFile("none")) + L"\\\x263A.txt";
  try {
    TVelFileStream stream(name, ui::fmOpenRead);
    ADD_FAILURE() << "opened";
  } catch (const EWideFOpenError& e) {
    // The message starts with the expanded full name in quotes, followed by ". ".
    EXPECT_EQ(e.WideMessage().rfind(L"Cannot open file \"" + WideExpandFileName(name) + L"\". ", 0), 0u)
        << WideToUtf8(e.WideMessage());
  }
  // Both the wide create flag and the library's fmCreate must end in the create error.
  for (uint16_t create : {uint16_t(vfmCreate), uint16_t(ui::fmCreate)}) {
    try {
      TVelFileStream stream(name, create);
      ADD_FAILURE() << "created";
    } catch (const EWideFCreateError& e) {
      EXPECT_EQ(e.WideMessage().rfind(L"Cannot create file \"", 0), 0u);
    }
  }
}

// ---- sorted list ----------------------------------------------------------------------------

TEST_F(VelStringListTest, SortedAdditionsFollowThePolicy) {
  struct Case {
    ui::TDuplicates policy;
    std::vector<std::wstring> items;
    int indexOfLast;  // -2: raises
  } cases[] = {
      {ui::dupIgnore, {L"a", L"b"}, 1},
      {ui::dupAccept, {L"a", L"B", L"b"}, 1},
      {ui::dupError, {L"a", L"b"}, -2},
  };
  for (const Case& c : cases) {
    TVelStringList l;
    l.SetSorted(true);
    l.Duplicates = c.policy;
    l.Add(L"b");
    l.Add(L"a");
    if (c.indexOfLast == -2) {
      try {
        l.Add(L"B");
        ADD_FAILURE() << "no error";
      } catch (const ui::EStringListError& e) {
        EXPECT_STREQ(e.what(), "String list does not allow duplicates");
      }
    } else {
      EXPECT_EQ(l.Add(L"B"), c.indexOfLast) << c.policy;
    }
    EXPECT_EQ(Items(l), c.items) << c.policy;
  }
}

// Every out-of-range index raises with that index in the message. The single-item list must be
// unchanged after each failure.
TEST_F(VelStringListTest, ErrorsLeaveTheListUnchanged) {
  list.Add(L"x");
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { list.GetItemAt(-1); }, "List index out of bounds (-1)"},
      {[&] { list.GetItemAt(1); }, "List index out of bounds (1)"},
      {[&] { list.Insert(2, L"y"); }, "List index out of bounds (2)"},
      {[&] { list.ExchangeItems(0, 5); }, "List index out of bounds (5)"},
      {[&] { list.Delete(1); }, "List index out of bounds (1)"},
      {[&] {
         // A sorted list chooses positions itself, so inserting at a given index is refused.
         list.SetSorted(true);
         list.Insert(0, L"y");
       },
       "Operation not allowed on sorted list"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.message;
    } catch (const ui::EStringListError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(Items(list), std::vector<std::wstring>{L"x"});
  }
  // Inserting at index Count is allowed once the list is unsorted, unlike reading at Count.
  list.SetSorted(false);
  list.Insert(1, L"y");  // at count: appends
  EXPECT_EQ(Items(list), (std::vector<std::wstring>{L"x", L"y"}));
}

// A move takes the item and its object to the index it names; a move the list refuses (an index
// beyond it, a sorted list) raises and leaves every item and object in place.
TEST_F(VelStringListTest, MovesTakeObjectsAlongAndRefusedMovesChangeNothing) {
  // Distinct tags let each item's object be identified by its address.
  struct Tag : ui::TObject {};
  Tag tags[3];
  ui::TObject* const objects[3] = {&tags[0], &tags[1], &tags[2]};
  struct Case {
    int from, to;
    bool sorted;
    const char* error;  // nullptr: the move is made
    std::vector<int> order;
  };
  // The order field gives, for each final position, the original index of the item there. For
  // example, moving 0 to 2 gives b, c, a, which is {1, 2, 0}. A target of 3 is refused even though
  // inserting at Count is allowed.
  const Case kCases[] = {
      {0, 2, false, nullptr, {1, 2, 0}},
      {2, 0, false, nullptr, {2, 0, 1}},
      {1, 2, false, nullptr, {0, 2, 1}},
      {0, 3, false, "List index out of bounds (3)", {0, 1, 2}},
      {1, -1, false, "List index out of bounds (-1)", {0, 1, 2}},
      {3, 0, false, "List index out of bounds (3)", {0, 1, 2}},
      {0, 1, true, "Operation not allowed on sorted list", {0, 1, 2}},
  };
  const std::wstring names[3] = {L"a", L"b", L"c"};
  for (const Case& c : kCases) {
    TVelStringList l;
    for (int i = 0; i < 3; ++i) l.AddWithObject(names[i], objects[i]);
    l.SetSorted(c.sorted);
    try {
      l.Move(c.from, c.to);
      EXPECT_EQ(c.error, nullptr) << c.from << "->" << c.to;
    } catch (const ui::EStringListError& e) {
      // If an error is raised where none is expected, the message is compared with "no error" so
      // that it fails visibly.
      EXPECT_STREQ(e.what(), c.error ? c.error : "no error") << c.from << "->" << c.to;
    }
    ASSERT_EQ(l.Count(), 3) << c.from << "->" << c.to;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(l[i], names[c.order[size_t(i)]]) << c.from << "->" << c.to << " item " << i;
      EXPECT_EQ(l.GetObjectAt(i), objects[c.order[size_t(i)]]) << c.from << "->" << c.to << " item " << i;
    }
  }
}

TEST_F(VelStringListTest, SortsAndSearches) {
  list.SetWholeText(L"pear\nApple\nfig\ncherry\nbanana=1\nbanana");
  // The sort ignores case, so "Apple" comes first. "banana" sorts before "banana=1" as its prefix.
  list.SortItems();
  EXPECT_EQ(Items(list), (std::vector<std::wstring>{L"Apple", L"banana", L"banana=1", L"cherry", L"fig", L"pear"}));
  list.SetSorted(true);
  EXPECT_EQ(list.IndexOf(L"FIG"), 4);
  EXPECT_EQ(list.IndexOf(L"kiwi"), -1);
  // The name-part search finds "banana=1" at 2, not "banana" at 1, which has no separator. No
  // "fig" item has a name part.
  EXPECT_EQ(list.IndexOfNamePart(L"BANANA"), 2);
  EXPECT_EQ(list.IndexOfNamePart(L"fig"), -1);
  // A list marked sorted is not sorted again by a comparison of its own.
  list.SortWithComparer([](TVelStringList*, int a, int b) { return b - a; });
  // The reversing comparer was not applied, so "Apple" is still first.
  EXPECT_EQ(list[0], L"Apple");
  list.SetCaseSensitive(true);
  // Once case matters, "FIG" no longer matches "fig".
  EXPECT_EQ(list.IndexOf(L"FIG"), -1);
}

// Memory refused at any point of an insert (the copy of the text, the growth of the list) leaves
// every entry where it was.
TEST_F(VelStringListTest, RefusedInsertLeavesTheListAsItWas) {
  const std::wstring longText(40, L'\u0436');  // beyond the string's in-place buffer
  for (int fill : {4, 5}) {                     // at capacity (grows) and below it
    // The first pass counts how many allocation points an insert has. The lambda reports whether
    // the failure armed at point n actually fired.
    const long points = tq::RefusedAllocationPoints([&](long n) {
      TVelStringList l;
      for (int i = 0; i < fill; ++i) l.Add(longText + std::to_wstring(i));
      tq::FailAllocationAfter(n);
      try {
        l.Insert(1, longText + L"new");
      } catch (const std::bad_alloc&) {
      }
      tq::DisarmAllocationFailure();
      return tq::AllocationFailed();
    });
    const tq::TFaultLoop loop(std::to_string(fill), points);
    // The loop refuses allocation n, for each n in turn, until an insert completes.
    for (long n : loop) {
      SCOPED_TRACE(loop.Trace(n));
      TVelStringList l;
      std::vector<std::wstring> before;
      for (int i = 0; i < fill; ++i) {
        before.push_back(longText + std::to_wstring(i));
        l.Add(before.back());
      }
      bool refused = false;
      // The failure is armed only after the list is built, so only the insert's own allocations
      // are refused.
      tq::FailAllocationAfter(n);
      try {
        l.Insert(1, longText + L"new");
      } catch (const std::bad_alloc&) {
        refused = true;
      }
      tq::DisarmAllocationFailure();
      // At the first n that is not refused, the insert has completed, placing the new text at
      // index 1, and the loop ends.
      if (!refused) {
        before.insert(before.begin() + 1, longText + L"new");
        EXPECT_EQ(Items(l), before) << fill;
        break;
      }
      EXPECT_EQ(Items(l), before) << fill << " refused at allocation " << n;
      // This bounds the number of allocations a single insert may make.
      ASSERT_LT(n, 10);
    }
  }
}

TEST_F(VelStringListTest, NotificationsAndCapacity) {
  std::vector<std::string> calls;
  list.OnChanging = [&](ui::TObject*) { calls.push_back("changing"); };
  list.OnChange = [&](ui::TObject*) { calls.push_back("change"); };
  list.Add(L"a");
  EXPECT_EQ(calls, (std::vector<std::string>{"changing", "change"}));
  calls.clear();
  // Inside nested brackets the first change fires "changing" once, and later changes fire nothing.
  // "change" fires only when the outermost bracket closes.
  list.BeginChanges();
  list.Add(L"b");
  list.BeginChanges();
  list.Delete(0);
  list.EndChanges();
  EXPECT_EQ(calls, std::vector<std::string>{"changing"});
  list.EndChanges();
  EXPECT_EQ(calls, (std::vector<std::string>{"changing", "change"}));

  TVelStringList grow;
  std::vector<int> capacities{grow.GetItemCapacity()};
  for (int i = 0; i < 77; ++i) {
    grow.Add(L"s");
    if (grow.GetItemCapacity() != capacities.back()) capacities.push_back(grow.GetItemCapacity());
  }
  // The numbers show the growth steps: 4 while capacity is at most 8, then 16 up to 76, then a
  // quarter of the capacity (76 + 19 = 95).
  EXPECT_EQ(capacities, (std::vector<int>{0, 4, 8, 12, 28, 44, 60, 76, 95}));
}

// ---- wide properties in form files ----------------------------------------------------------

// A component with a wide string, a wide character (declared default "*") and a wide list.
class TWidePropsHolder : public ui::TComponent {
  UI_DECLARE_CLASS(TWidePropsHolder, ui::TComponent)
 public:
  TWidePropsHolder() = default;
  // The holder owns its list and frees it with itself.
  ~TWidePropsHolder() override { delete lines_; }
  std::wstring GetCaption() const { return caption_; }
  void SetCaption(const std::wstring& s) { caption_ = s; }
  wchar_t GetMark() const { return mark_; }
  void SetMark(wchar_t c) { mark_ = c; }
  TVelStringList* GetLines() const { return lines_; }
  void DefineProperties(ui::TFiler* filer) override {
    inherited::DefineProperties(filer);
    // This hooks the extra records that the tests below read and write: the W and _UTF7 forms, and
    // the wide list.
    DefineWidePropertyFilers(filer, this);
  }

 private:
  std::wstring caption_;
  wchar_t mark_ = L'*';
  TVelStringList* lines_ = new TVelStringList;
};

static std::vector<ui::TPropInfo> HolderProps() {
  using T = TWidePropsHolder;
  // Mark is declared with default '*', so that value is not written. Lines has no setter, so
  // reading fills the existing list object.
  return {ui::prop::WStr("Caption", &T::GetCaption, &T::SetCaption),
          ui::prop::Char<T, wchar_t>("Mark", &T::GetMark, &T::SetMark, true, L'*'),
          ui::prop::Object<T, TVelStringList>("Lines", &T::GetLines, nullptr)};
}
UI_IMPLEMENT_CLASS(TWidePropsHolder, ui::TComponent, ui::DefaultFactory<TWidePropsHolder>, HolderProps, nullptr, nullptr)

namespace {

// Builds a layout stream of one TWidePropsHolder whose properties `write` puts in.
class HolderStream {
 public:
  explicit HolderStream(const std::function<void(ui::TWriter&)>& write) {
    // The reader expects this order: signature, class name, component name, the properties that
    // `write` adds, then the two list ends.
    ui::TWriter w(&stream_);
    w.WriteSignature();
    w.WriteStr("TWidePropsHolder");
    w.WriteStr("Holder");
    write(w);
    w.WriteListEnd();  // properties
    w.WriteListEnd();  // children
  }
  // Reads the stream into a new holder (the caller frees it).
  TWidePropsHolder* Read() {
    auto* holder = ui::New<TWidePropsHolder>(nullptr);
    stream_.SetPosition(0);
    try {
      ui::ReadComponentFromStream(&stream_, holder);
    } catch (...) {
      holder->Free();
      throw;
    }
    return holder;
  }

 private:
  ui::TMemoryStream stream_;
};

std::string Written(TWidePropsHolder* holder) {
  ui::TMemoryStream s;
  ui::WriteComponentToStream(&s, holder);
  // The whole written stream as a string, for substring searches.
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

// The bytes of a property record: its name as a short string, then the value.
std::string PropRecord(const std::string& name, const std::string& value) {
  // The name's length is stored as one byte.
  return std::string(1, static_cast<char>(name.size())) + name + value;
}

TEST(FormFileWideProperties, WAndUtf7OfAWideStringAreReadAndDropped) {
  HolderStream stream([](ui::TWriter& w) {
    w.WriteStr("CaptionW");
    w.WriteString(WideToUtf8(L"from W"));
    w.WriteStr("Caption");
    w.WriteWideString(kWide);
    w.WriteStr("Caption_UTF7");
    w.WriteString(WideToUtf7(L"from UTF-7"));
  });
  TWidePropsHolder* holder = stream.Read();
  // CaptionW before and Caption_UTF7 after the Caption record are read, but neither replaces the
  // wide Caption value.
  EXPECT_EQ(holder->GetCaption(), kWide);
  // Neither is written back.
  EXPECT_EQ(Written(holder).find("CaptionW"), std::string::npos);
  EXPECT_EQ(Written(holder).find("Caption_UTF7"), std::string::npos);
  holder->Free();
}

TEST(FormFileWideProperties, WideCharacterWrittenAsWAndReadBack) {
  TWidePropsHolder* holder = ui::New<TWidePropsHolder>(nullptr);
  holder->SetMark(L'\x263A');
  const std::string bytes = Written(holder);
  // The exact bytes of the MarkW record must appear in the written stream.
  EXPECT_NE(bytes.find(PropRecord("MarkW", std::string("\x12\x01\x00\x00\x00\x3A\x26", 7))), std::string::npos);
  ui::TMemoryStream s;
  s.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  s.SetPosition(0);
  TWidePropsHolder* back = ui::New<TWidePropsHolder>(nullptr);
  ui::ReadComponentFromStream(&s, back);
  EXPECT_EQ(back->GetMark(), L'\x263A');
  back->Free();
  // At its declared default it is not written; character 0 is.
  holder->SetMark(L'*');
  EXPECT_EQ(Written(holder).find("MarkW"), std::string::npos);
  holder->SetMark(0);
  // Character 0 differs from the default '*', so it is written.
  EXPECT_NE(Written(holder).find(PropRecord("MarkW", std::string("\x12\x01\x00\x00\x00\x00\x00", 7))), std::string::npos);
  holder->Free();
}

TEST(FormFileWideProperties, WideCharacterValues) {
  struct Case {
    const char* name;
    std::function<void(ui::TWriter&)> value;
    wchar_t expected;  // 0xFFFF: a read error
  };
  // A one-character 8-bit string or one wide character gives the mark, and an empty string gives
  // 0. Two characters or an integer raise a read error. For the UTF-7 form, only the first decoded
  // character is kept, so "q+Jjo-" gives 'q'.
  const Case kCases[] = {
      {"MarkW", [](ui::TWriter& w) { w.WriteString("x"); }, L'x'},
      {"MarkW", [](ui::TWriter& w) { w.WriteWideString(L"\x4E2D"); }, L'\x4E2D'},
      {"MarkW", [](ui::TWriter& w) { w.WriteString(""); }, 0},
      {"MarkW", [](ui::TWriter& w) { w.WriteString("ab"); }, 0xFFFF},
      {"MarkW", [](ui::TWriter& w) { w.WriteInteger(65); }, 0xFFFF},
      {"Mark_UTF7", [](ui::TWriter& w) { w.WriteString("+Jjo-"); }, L'\x263A'},
      {"Mark_UTF7", [](ui::TWriter& w) { w.WriteString("q+Jjo-"); }, L'q'},
      {"Mark_UTF7", [](ui::TWriter& w) { w.WriteString(""); }, 0},
  };
  for (const Case& c : kCases) {
    HolderStream stream([&](ui::TWriter& w) {
      w.WriteStr(c.name);
      c.value(w);
    });
    if (c.expected == 0xFFFF) {
      EXPECT_THROW(stream.Read(), ui::EReadError) << c.name;
      continue;
    }
    TWidePropsHolder* holder = stream.Read();
    EXPECT_EQ(holder->GetMark(), c.expected) << c.name;
    holder->Free();
  }
  HolderStream badUtf7([](ui::TWriter& w) {
    w.WriteStr("Mark_UTF7");
    w.WriteString("+&");
  });
  // Malformed UTF-7 raises the library's general error rather than a read error.
  EXPECT_THROW(badUtf7.Read(), EVelGeneralError);
}

TEST(FormFileWideProperties, WideStringLists) {
  const auto list = [](ui::TWriter& w, std::vector<std::string> items) {
    w.WriteListBegin();
    for (const std::string& item : items) w.WriteString(item);
    w.WriteListEnd();
  };
  struct Case {
    const char* what;
    std::function<void(ui::TWriter&)> props;
    std::vector<std::wstring> items;
  };
  const Case kCases[] = {
      {"8-bit text", [](ui::TWriter& w) { w.WriteStr("Lines.Strings"); w.WriteString("a\r\nb"); }, {L"a", L"b"}},
      {"wide text", [](ui::TWriter& w) { w.WriteStr("Lines.Strings"); w.WriteWideString(kWide + L"\r\nx"); },
       {kWide, L"x"}},
      {"mixed list",
       [](ui::TWriter& w) {
         w.WriteStr("Lines.Strings");
         w.WriteListBegin();
         w.WriteString("caf\xE9");
         w.WriteWideString(kWide);
         w.WriteListEnd();
       },
       {L"caf\xE9", kWide}},
      {"WideStrings like Strings", [](ui::TWriter& w) { w.WriteStr("Lines.WideStrings"); w.WriteWideString(L"p\nq"); },
       {L"p", L"q"}},
      {"WideStringsW fills an empty list",
       [&](ui::TWriter& w) { w.WriteStr("Lines.WideStringsW"); list(w, {kWideUtf8, "z"}); }, {kWide, L"z"}},
      {"WideStringsW ignored after Strings",
       [&](ui::TWriter& w) {
         w.WriteStr("Lines.Strings");
         w.WriteString("kept");
         w.WriteStr("Lines.WideStringsW");
         list(w, {"dropped"});
       },
       {L"kept"}},
      {"WideStrings_UTF7 dropped", [&](ui::TWriter& w) { w.WriteStr("Lines.WideStrings_UTF7"); list(w, {"+Jjo-"}); },
       {}},
  };
  for (const Case& c : kCases) {
    HolderStream stream(c.props);
    TWidePropsHolder* holder = stream.Read();
    EXPECT_EQ(Items(*holder->GetLines()), c.items) << c.what;
    holder->Free();
  }
}

TEST(FormFileWideProperties, StringsWrittenAsWideListAndReadBack) {
  TWidePropsHolder* holder = ui::New<TWidePropsHolder>(nullptr);
  // An empty list writes no Strings record.
  EXPECT_EQ(Written(holder).find("Lines.Strings"), std::string::npos);  // nothing to write
  holder->GetLines()->Add(kWide);
  holder->GetLines()->Add(L"");
  const std::string bytes = Written(holder);
  EXPECT_EQ(bytes.find("Lines.WideStrings"), std::string::npos);
  ui::TMemoryStream s;
  s.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  s.SetPosition(0);
  TWidePropsHolder* back = ui::New<TWidePropsHolder>(nullptr);
  ui::ReadComponentFromStream(&s, back);
  // The empty second item survives the round trip.
  EXPECT_EQ(Items(*back->GetLines()), (std::vector<std::wstring>{kWide, L""}));
  back->Free();
  holder->Free();
}

}  // namespace

// ---- a change handler that raises ---------------------------------------------------------------

// Every bulk operation of a wide list holds its update bracket, whose ends fire the changing and the
// change notice. A handler that raises at either end: the exception reaches the caller, the list is
// the old one (changing) or the whole new one (change), and the bracket is closed, so that a later
// three-line text fires exactly one notice of each kind, through the list and through its 8-bit view.
TEST(VelWideStrings, BulkOperationsWithARaisingChangeHandler) {
  const std::vector<std::wstring> kOld{L"a", L"b", L"c"};
  const std::string file = tq::WorkFile("raising_handler.txt");
  {
    TVelStringList written;
    written.SetWholeText(L"x\r\ny\r\n");
    // The inner scope closes the written file before the LoadFromFile case opens it.
    written.SaveToFile(Widen(file));
  }
  // Each operation turns kOld into {x, y}, except Move ({b, c, a}) and the additions (kOld, x, y).
  const std::vector<std::wstring> kXY{L"x", L"y"}, kMoved{L"b", L"c", L"a"}, kAdded{L"a", L"b", L"c", L"x", L"y"};
  struct Case {
    const char* what;
    std::function<void(TVelStringList&)> run;
    std::vector<std::wstring> after;
  };
  // The source list is built inside each run, so every case and handler gets a fresh copy.
  const auto wideXY = [](const std::function<void(TVelStringList&, TVelStringList&)>& use) {
    return [use](TVelStringList& list) {
      TVelStringList source;
      source.Add(L"x");
      source.Add(L"y");
      use(list, source);
    };
  };
  const auto ansiXY = [](const std::function<void(TVelStringList&, ui::TStringList&)>& use) {
    return [use](TVelStringList& list) {
      ui::TStringList source;
      source.Add("x");
      source.Add("y");
      use(list, source);
    };
  };
  const Case kCases[] = {
      {"Move", [](TVelStringList& l) { l.Move(0, 2); }, kMoved},
      {"SetWholeText", [](TVelStringList& l) { l.SetWholeText(L"x\ny"); }, kXY},
      {"LoadFromStream",
       [](TVelStringList& l) {
         ui::TMemoryStream s;
         // Ten bytes are five wide units: the mark, 'x', CR, LF and 'y'.
         s.WriteBuffer(L"\xFEFFx\r\ny", 10);
         s.SetPosition(0);
         l.LoadFromStream(&s);
       },
       kXY},
      {"LoadFromFile", [&](TVelStringList& l) { l.LoadFromFile(Widen(file)); }, kXY},
      {"Assign (wide)", wideXY([](TVelStringList& l, TVelStringList& s) { l.Assign(&s); }), kXY},
      {"Assign (8-bit)", ansiXY([](TVelStringList& l, ui::TStringList& s) { l.Assign(&s); }), kXY},
      {"AddAllFrom (wide)", wideXY([](TVelStringList& l, TVelStringList& s) { l.AddAllFrom(&s); }), kAdded},
      {"AddAllFrom (8-bit)", ansiXY([](TVelStringList& l, ui::TStringList& s) { l.AddAllFrom(&s); }), kAdded},
      {"form-file list",
       [](TVelStringList& l) {
         ui::TMemoryStream s;
         {
           ui::TWriter w(&s);
           w.WriteListBegin();
           w.WriteString("x");
           w.WriteWideString(L"y");
           w.WriteListEnd();
         }
         s.SetPosition(0);
         ui::TReader r(&s);
         // Reads a form-file list value that mixes 8-bit and wide strings into the list.
         ReadWideStringsValue(&r, &l);
       },
       kXY},
      {"8-bit view's load",
       [](TVelStringList& l) {
         ui::TMemoryStream s;
         s.WriteBuffer("x\r\ny", 4);
         s.SetPosition(0);
         l.AnsiStrings()->LoadFromStreamInCodePage(&s, CP_ACP);
       },
       kXY},
  };
  struct Handler {
    const char* name;
    // A pointer to a member picks which event handler raises.
    ui::TNotifyEvent TVelStringList::*event;
    bool changed;  // the list is the new one when the handler raises
  };
  const Handler kHandlers[] = {{"changing", &TVelStringList::OnChanging, false},
                               {"change", &TVelStringList::OnChange, true}};
  for (const Case& c : kCases)
    for (const Handler& h : kHandlers) {
      SCOPED_TRACE(std::string(c.what) + ", raising " + h.name);
      TVelStringList list;
      for (const std::wstring& s : kOld) list.Add(s);
      list.*h.event = [](ui::TObject*) { throw std::runtime_error("handler"); };
      EXPECT_THROW(c.run(list), std::runtime_error);
      // "changing" fires before the operation, so its raise leaves the old list. "change" fires
      // after, so its raise leaves the whole new one.
      EXPECT_EQ(Items(list), h.changed ? c.after : kOld);
      // A zero update count shows the bracket was closed despite the exception.
      EXPECT_EQ(list.UpdateCount(), 0);
      int changing = 0, change = 0;
      list.OnChanging = [&](ui::TObject*) { ++changing; };
      list.OnChange = [&](ui::TObject*) { ++change; };
      // Exactly one notice of each kind shows that no update count was left over.
      list.SetWholeText(L"1\r\n2\r\n3");
      EXPECT_EQ(changing, 1);
      EXPECT_EQ(change, 1);
      ui::TStringList three;
      three.SetTextStr("4\r\n5\r\n6\r\n");
      // A bulk add through the 8-bit view also fires one pair and adds three items, giving six.
      list.AnsiStrings()->AddStrings(&three);
      EXPECT_EQ(changing, 2);
      EXPECT_EQ(change, 2);
      EXPECT_EQ(list.Count(), 6);
    }
}

// The 8-bit view's update bracket is the list's own: a bulk operation through the view, which itself
// runs the list's bulk operations, fires one changing and one change notice in all.
TEST(VelWideStrings, BulkOperationThroughThe8BitViewNotifiesOnce) {
  struct Case {
    const char* what;
    std::function<void(TAnsiStrings*)> run;
  };
  const auto stream = [](TAnsiStrings* view, bool codePage) {
    ui::TMemoryStream s;
    // Seven bytes: three lines, the last without a break.
    s.WriteBuffer("x\r\ny\r\nz", 7);
    s.SetPosition(0);
    if (codePage)
      view->LoadFromStreamInCodePage(&s, CP_ACP);
    else
      view->LoadFromStream(&s);
  };
  const Case kCases[] = {
      {"LoadFromStreamInCodePage", [&](TAnsiStrings* v) { stream(v, true); }},
      {"LoadFromStream", [&](TAnsiStrings* v) { stream(v, false); }},
      {"SetTextStr", [](TAnsiStrings* v) { v->SetTextStr("x\r\ny\r\nz"); }},
      {"Assign", [](TAnsiStrings* v) {
         ui::TStringList source;
         source.SetTextStr("x\r\ny\r\nz");
         v->Assign(&source);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TVelStringList list;
    list.SetWholeText(L"a\r\nb");
    int changing = 0, change = 0;
    list.OnChanging = [&](ui::TObject*) { ++changing; };
    list.OnChange = [&](ui::TObject*) { ++change; };
    // The view's operation runs the list's bulk operations inside it, yet only one pair of notices
    // fires in all.
    c.run(list.AnsiStrings());
    EXPECT_EQ(Items(list), (std::vector<std::wstring>{L"x", L"y", L"z"}));
    EXPECT_EQ(changing, 1);
    EXPECT_EQ(change, 1);
    EXPECT_EQ(list.UpdateCount(), 0);
  }
}
