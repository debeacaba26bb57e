// The wide list view, progress bar and up-down control on real windows: the native control shows
// the wide captions and sub-items through its wide text callbacks, the header the wide column
// captions; the progress bar and the up-down control are Unicode windows.
#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelComCtrls.h"
#include "failingalloc.h"
#include "faultloop.h"
#include "VelControls.h"
#include "VelForms.h"
#include "VelStdCtrls.h"
#include "uiimglist.h"
#include "published.h"
#include "surface.h"
#include "uiforms.h"

using namespace ui;

namespace {

// What the native control shows in a cell (asks the view through LVN_GETDISPINFOW).
std::wstring CellText(HWND list, int row, int column, int bufferChars = 256) {
  std::wstring buffer(static_cast<size_t>(bufferChars), L'\0');
  LVITEMW item = {};
  item.iSubItem = column;
  item.pszText = &buffer[0];
  item.cchTextMax = bufferChars;
  const LRESULT n = SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
  return std::wstring(item.pszText, static_cast<size_t>(n));
}

std::wstring HeaderText(HWND list, int column) {
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  wchar_t buffer[128] = {};
  HDITEMW item = {};
  item.mask = HDI_TEXT;
  item.pszText = buffer;
  item.cchTextMax = 128;
  SendMessageW(header, HDM_GETITEMW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&item));
  return buffer;
}

std::wstring Row(int i) { return L"\u6587\u4EF6 " + std::to_wstring(i) + L" \u263A"; }
std::wstring Pattern(int i) { return L"*.\u03B1" + std::to_wstring(i); }

// Three wide sub-item texts, characters outside the code page included.
const std::wstring kWideSubTexts[3] = {L"\u0436 c", L"\u263A a", L"\u03B2 b"};

// The item's sub-items become kWideSubTexts, each with its object.
void FillWideSubItems(TVelListItem* item, TStringList (&objects)[3]) {
  item->SubItems()->Clear();
  for (int i = 0; i < 3; ++i) item->SubItems()->AddWithObject(kWideSubTexts[i], &objects[i]);
}

// The wide and the 8-bit sub-items hold kWideSubTexts in `order`, each 8-bit text with its object.
void ExpectPairedSubItems(TVelListItem* item, TStringList (&objects)[3], const std::vector<int>& order,
                          const std::string& step) {
  TStrings* base = item->TListItem::SubItems();
  ASSERT_EQ(item->SubItems()->Count(), 3) << step;
  for (int k = 0; k < 3; ++k) {
    const int i = order[static_cast<size_t>(k)];
    EXPECT_EQ(item->SubItems()->GetItemAt(k), kWideSubTexts[i]) << step << " " << k;
    EXPECT_EQ(base->Get(k), WideToAnsi(kWideSubTexts[i])) << step << " " << k;
    EXPECT_EQ(base->GetObject(k), &objects[i]) << step << " " << k;
  }
}

class ComCtrls : public ::testing::Test {
 protected:
  void SetUp() override {
    form = TCustomForm::CreateNew<TVelForm>(nullptr);
    form->SetBounds(20, 20, 500, 400);
    list = New<TVelListView>(form);
    list->SetParent(form);
    list->SetBounds(8, 8, 300, 300);
    list->SetViewStyle(vsReport);
    list->SetRowSelect(true);
    list->SetReadOnly(true);
    TVelListColumn* c0 = list->GetColumns()->Add();
    c0->SetCaptionText(L"Image format \u0394");
    c0->SetWidth(100);
    TVelListColumn* c1 = list->GetColumns()->Add();
    c1->SetCaptionText(L"File type \u4E2D");
    c1->SetWidth(100);
    for (int i = 0; i < 12; ++i) {
      TVelListItem* item = list->AddItem();
      item->SetCaption(Row(i));
      item->SubItems()->Add(Pattern(i));
    }
    form->Show();
  }
  void TearDown() override { form->Free(); }
  TVelForm* form = nullptr;
  TVelListView* list = nullptr;
};

TEST_F(ComCtrls, ListViewShowsWideCaptionsSubItemsAndColumns) {
  HWND h = list->GetHandle();
  ASSERT_TRUE(IsWindowUnicode(h));
  ASSERT_EQ(SendMessageW(h, LVM_GETITEMCOUNT, 0, 0), 12);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(CellText(h, i, 0), Row(i));
    EXPECT_EQ(CellText(h, i, 1), Pattern(i));
  }
  EXPECT_EQ(HeaderText(h, 0), L"Image format \u0394");
  EXPECT_EQ(HeaderText(h, 1), L"File type \u4E2D");
  // The base holds the 8-bit forms.
  EXPECT_EQ(list->Item(3)->TListItem::GetCaption(), WideToAnsi(Row(3)));
  EXPECT_EQ(list->Item(3)->TListItem::SubItems()->Get(0), WideToAnsi(Pattern(3)));
  // A cell beyond the sub-items is empty; a short buffer gets what fits, terminated.
  EXPECT_EQ(CellText(h, 0, 2), L"");
  EXPECT_EQ(CellText(h, 0, 0, 4), Row(0).substr(0, 3));

  // Re-creating the window keeps the wide texts.
  list->SetShowColumnHeaders(false);
  list->SetShowColumnHeaders(true);
  h = list->GetHandle();
  EXPECT_EQ(CellText(h, 11, 0), Row(11));
  EXPECT_EQ(CellText(h, 11, 1), Pattern(11));
  EXPECT_EQ(HeaderText(h, 1), L"File type \u4E2D");
}

TEST_F(ComCtrls, ListViewReportsItsSelection) {
  HWND h = list->GetHandle();
  EXPECT_EQ(list->GetSelected(), nullptr);
  TListItem* reported = nullptr;
  list->OnSelectItem = [&](TObject*, TListItem* item, bool selected) {
    if (selected) reported = item;
  };
  LVITEMW state = {};
  state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  state.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(h, LVM_SETITEMSTATE, 7, reinterpret_cast<LPARAM>(&state));
  ASSERT_NE(list->GetSelected(), nullptr);
  EXPECT_EQ(reported, list->GetSelected());
  EXPECT_EQ(list->GetSelected()->GetCaption(), Row(7));
  EXPECT_EQ(list->GetSelected()->SubItems()->GetItemAt(0), Pattern(7));
}

TEST_F(ComCtrls, WideAndEightBitCopiesStayInStep) {
  HWND h = list->GetHandle();
  TVelListItem* item = list->Item(0);
  // Changed through the base: the widened 8-bit text shows.
  item->TListItem::SetCaption("plain");
  EXPECT_EQ(item->GetCaption(), L"plain");
  EXPECT_EQ(CellText(h, 0, 0), L"plain");
  item->TListItem::SubItems()->Put(0, "sub");
  item->TListItem::SubItems()->Add("more");
  EXPECT_EQ(CellText(h, 0, 1), L"sub");
  EXPECT_EQ(CellText(h, 0, 2), L"more");
  EXPECT_EQ(item->SubItems()->Count(), 2);

  // A wide sub-item with an object: both lists see the object.
  TStringList marker;
  item->SubItems()->AddWithObject(L"\u263A", &marker);
  EXPECT_EQ(item->TListItem::SubItems()->Count(), 3);
  EXPECT_EQ(item->TListItem::SubItems()->GetObject(2), &marker);
  EXPECT_EQ(item->SubItems()->GetObjectAt(2), &marker);
  item->SubItems()->Delete(0);
  EXPECT_EQ(item->TListItem::SubItems()->Get(0), "more");
  EXPECT_EQ(CellText(h, 0, 2), L"\u263A");

  // Assigning one item to another copies the wide texts.
  list->Item(1)->Assign(list->Item(0));
  EXPECT_EQ(CellText(h, 1, 0), L"plain");
  EXPECT_EQ(CellText(h, 1, 2), L"\u263A");

  // A column caption set through the base reads back widened and shows in the header.
  list->GetColumns()->Items(0)->SetCaption("Format");
  EXPECT_EQ(list->GetColumns()->Items(0)->GetCaptionText(), L"Format");
  EXPECT_EQ(HeaderText(list->GetHandle(), 0), L"Format");
  EXPECT_EQ(list->WideChangeCount(), 0);
}

// Exchanging, sorting and self-assigning sub-items keep every wide text, characters outside the
// code page included, and move each 8-bit text and object with its wide text.
TEST_F(ComCtrls, SubItemsKeepWideTextsThroughExchangeSortAndSelfAssignment) {
  HWND h = list->GetHandle();
  TVelListItem* item = list->Item(0);
  TStringList objects[3];
  const std::wstring texts[3] = {L"\u0436 c", L"\u263A a", L"\u03B2 b"};
  item->SubItems()->Clear();
  for (int i = 0; i < 3; ++i) item->SubItems()->AddWithObject(texts[i], &objects[i]);
  auto expect = [&](std::vector<int> order, const char* step) {
    ASSERT_EQ(item->SubItems()->Count(), 3) << step;
    for (int k = 0; k < 3; ++k) {
      const int i = order[static_cast<size_t>(k)];
      EXPECT_EQ(item->SubItems()->GetItemAt(k), texts[i]) << step << " " << k;
      EXPECT_EQ(item->TListItem::SubItems()->Get(k), WideToAnsi(texts[i])) << step << " " << k;
      EXPECT_EQ(item->SubItems()->GetObjectAt(k), &objects[i]) << step << " " << k;
      EXPECT_EQ(CellText(h, 0, k + 1), texts[i]) << step << " " << k;
    }
    EXPECT_EQ(list->WideChangeCount(), 0) << step;
  };
  item->SubItems()->ExchangeItems(0, 2);
  expect({2, 1, 0}, "exchange");
  static_cast<TVelStringList*>(item->SubItems())->SortWithComparer([](TVelStringList* l, int a, int b) {
    return WideCompareStr(l->GetItemAt(a).substr(2), l->GetItemAt(b).substr(2));
  });
  expect({1, 2, 0}, "sort");
  item->SetSubItems(item->SubItems());
  expect({1, 2, 0}, "sub-items assigned to themselves");
  item->Assign(item);
  expect({1, 2, 0}, "item assigned to itself");
}

// A handler of the item's 8-bit sub-items that raises during an exchange leaves the wide and the
// 8-bit lists in one order: the changing handler before anything moved, the change handler after
// both moved.
TEST_F(ComCtrls, SubItemsExchangeStaysPairedWhenAnEightBitHandlerRaises) {
  TVelListItem* item = list->Item(0);
  auto* base = static_cast<TStringList*>(item->TListItem::SubItems());
  TStringList objects[3];
  struct Case {
    const char* handler;
    TNotifyEvent TStringList::*event;
    std::vector<int> order;  // the wide texts' order after the raise
  };
  const Case kCases[] = {{"changing", &TStringList::OnChanging, {0, 1, 2}}, {"change", &TStringList::OnChange, {2, 1, 0}}};
  for (const Case& c : kCases) {
    FillWideSubItems(item, objects);
    const TNotifyEvent kept = base->*c.event;
    base->*c.event = [](TObject*) { throw std::runtime_error("handler"); };
    EXPECT_THROW(item->SubItems()->ExchangeItems(0, 2), std::runtime_error) << c.handler;
    base->*c.event = kept;
    ExpectPairedSubItems(item, objects, c.order, c.handler);
    EXPECT_EQ(list->WideChangeCount(), 0) << c.handler;
  }
}

// A change of the item's sub-items that the 8-bit list refuses (here its changing handler raises,
// as memory running out would) leaves the wide texts as they were: the next read finds both lists
// alike and does not rebuild the wide texts from the 8-bit ones.
TEST_F(ComCtrls, SubItemsRefusedByTheEightBitListKeepTheirWideTexts) {
  TVelListItem* item = list->Item(0);
  auto* base = static_cast<TStringList*>(item->TListItem::SubItems());
  TStringList objects[3];
  struct Case {
    const char* change;
    void (*run)(TVelStrings* subItems);
  };
  const Case kCases[] = {
      {"set", [](TVelStrings* s) { s->SetItemAt(1, L"\u4E2D x"); }},
      {"add", [](TVelStrings* s) { s->Add(L"\u4E2D x"); }},
      {"insert", [](TVelStrings* s) { s->Insert(1, L"\u4E2D x"); }},
      {"delete", [](TVelStrings* s) { s->Delete(0); }},
      {"clear", [](TVelStrings* s) { s->Clear(); }},
  };
  for (const Case& c : kCases) {
    FillWideSubItems(item, objects);
    base->OnChanging = [](TObject*) { throw std::runtime_error("refused"); };
    EXPECT_THROW(c.run(item->SubItems()), std::runtime_error) << c.change;
    base->OnChanging = nullptr;
    ExpectPairedSubItems(item, objects, {0, 1, 2}, c.change);
    EXPECT_EQ(list->WideChangeCount(), 0) << c.change;
  }
}

// A bulk change of the sub-items (a move) closes the 8-bit list's update bracket with its change
// notice: a handler there that raises reaches the caller, both lists hold the moved order, and both
// brackets are closed: a later three-line text fires one notice of each list.
TEST_F(ComCtrls, SubItemsMoveWithARaisingEightBitChangeHandler) {
  TVelListItem* item = list->Item(0);
  auto* base = static_cast<TStringList*>(item->TListItem::SubItems());
  auto* wide = static_cast<TVelStringList*>(item->SubItems());
  TStringList objects[3];
  FillWideSubItems(item, objects);
  base->OnChange = [](TObject*) { throw std::runtime_error("handler"); };
  EXPECT_THROW(item->SubItems()->Move(0, 2), std::runtime_error);
  ExpectPairedSubItems(item, objects, {1, 2, 0}, "moved");
  EXPECT_EQ(wide->UpdateCount(), 0);
  EXPECT_EQ(list->WideChangeCount(), 0);
  int eightBit = 0, wideChanges = 0;
  base->OnChange = [&](TObject*) { ++eightBit; };
  wide->OnChange = [&](TObject*) { ++wideChanges; };
  item->SubItems()->SetWholeText(L"1\r\n2\r\n3");
  base->OnChange = nullptr;
  wide->OnChange = ui::TNotifyEvent();
  EXPECT_EQ(eightBit, 1);
  EXPECT_EQ(wideChanges, 1);
  EXPECT_EQ(base->Count(), 3);
}

// Assigning an item's sub-items takes the new texts and objects whole, or, when memory runs out at
// any point, leaves the old ones paired as they were.
TEST_F(ComCtrls, SubItemsAssignedWholeOrNotAtAll) {
  TVelListItem* item = list->Item(0);
  TStringList objects[3], sourceObjects[2];
  TVelListItem* source = list->Item(1);
  const std::wstring kSource[2] = {L"\u4E2D one", L"\u0394 two"};
  source->SubItems()->Clear();
  for (int i = 0; i < 2; ++i) source->SubItems()->AddWithObject(kSource[i], &sourceObjects[i]);
  const long points = tq::RefusedAllocationPoints([&](long n) {
    FillWideSubItems(item, objects);
    try {
      tq::FailAllocationAfter(n);
      item->SetSubItems(source->SubItems());
    } catch (const std::bad_alloc&) {
    }
    const bool refused = tq::AllocationFailed();
    tq::DisarmAllocationFailure();
    return refused;
  });
  bool failed = true;
  const tq::TFaultLoop loop("assign", points);
  for (long n : loop) {
    SCOPED_TRACE("allocation " + loop.Trace(n));
    FillWideSubItems(item, objects);
    try {
      tq::FailAllocationAfter(n);
      item->SetSubItems(source->SubItems());
    } catch (const std::bad_alloc&) {
    }
    failed = tq::AllocationFailed();
    tq::DisarmAllocationFailure();
    EXPECT_EQ(list->WideChangeCount(), 0);
    if (failed) {
      ExpectPairedSubItems(item, objects, {0, 1, 2}, "refused");
      continue;
    }
    TStrings* base = item->TListItem::SubItems();
    ASSERT_EQ(item->SubItems()->Count(), 2);
    ASSERT_EQ(base->Count(), 2);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(item->SubItems()->GetItemAt(k), kSource[k]);
      EXPECT_EQ(base->Get(k), WideToAnsi(kSource[k]));
      EXPECT_EQ(base->GetObject(k), &sourceObjects[k]);
    }
  }
  EXPECT_FALSE(failed) << "the assignment never ran to its end";
}

// Sub-items kept sorted put an added text at its place in both lists, with its object; a duplicate
// the sorted list ignores changes neither.
TEST_F(ComCtrls, SortedSubItemsAddInStep) {
  TVelListItem* item = list->Item(0);
  TStringList objects[3], added[2];
  FillWideSubItems(item, objects);
  auto* wide = static_cast<TVelStringList*>(item->SubItems());
  wide->SetSorted(true);
  wide->Duplicates = dupIgnore;
  wide->AddWithObject(L"\u0430 d", &added[0]);
  wide->AddWithObject(kWideSubTexts[0], &added[1]);
  TStrings* base = item->TListItem::SubItems();
  ASSERT_EQ(wide->Count(), 4);
  ASSERT_EQ(base->Count(), 4);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(base->Get(k), WideToAnsi(wide->GetItemAt(k))) << k;
    if (wide->GetItemAt(k) == L"\u0430 d") {
      EXPECT_EQ(base->GetObject(k), &added[0]) << k;
    }
  }
  for (int k = 1; k < 4; ++k) EXPECT_LT(WideCompareText(wide->GetItemAt(k - 1), wide->GetItemAt(k)), 0) << k;
  EXPECT_EQ(list->WideChangeCount(), 0);
}

TEST_F(ComCtrls, InPlaceEditDeliversWideText) {
  std::wstring edited;
  list->OnEdited = [&](TObject*, TVelListItem* item, std::wstring& s) {
    EXPECT_EQ(item, list->Item(2));
    edited = s;
    s += L"!";
  };
  wchar_t text[] = L"\u65B0 \u263A";
  NMLVDISPINFOW info = {};
  info.hdr.hwndFrom = list->GetHandle();
  info.hdr.code = static_cast<UINT>(LVN_ENDLABELEDITW);
  info.item.iItem = 2;
  info.item.pszText = text;
  SendMessageW(form->GetHandle(), WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(edited, text);
  EXPECT_EQ(list->Item(2)->GetCaption(), std::wstring(text) + L"!");
  EXPECT_EQ(CellText(list->GetHandle(), 2, 0), std::wstring(text) + L"!");

  // Without the wide event the library's 8-bit one sees the text in 8 bits.
  list->OnEdited = nullptr;
  std::string seen;
  static_cast<TCustomListView*>(list)->OnEdited = [&](TObject*, TListItem*, std::string& s) { seen = s; };
  SendMessageW(form->GetHandle(), WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(seen, WideToAnsi(text));
  EXPECT_EQ(list->Item(2)->GetCaption(), AnsiToWide(WideToAnsi(text)));
}

TEST_F(ComCtrls, SortsByWideCaptions) {
  // Captions whose 8-bit forms are all alike ("?"): only the wide comparison orders them.
  const wchar_t* kCaptions[] = {L"\u4E2D", L"\u03B2", L"\u263A", L"\u03B1"};
  list->GetItems()->Clear();
  for (const wchar_t* c : kCaptions) list->AddItem()->SetCaption(c);
  ASSERT_TRUE(list->AlphaSort());
  std::vector<std::wstring> order;
  for (int i = 0; i < 4; ++i) order.push_back(list->Item(i)->GetCaption());
  std::vector<std::wstring> expected(kCaptions, kCaptions + 4);
  std::sort(expected.begin(), expected.end(),
            [](const std::wstring& a, const std::wstring& b) { return lstrcmpW(a.c_str(), b.c_str()) < 0; });
  EXPECT_EQ(order, expected);
  EXPECT_EQ(CellText(list->GetHandle(), 0, 0), expected[0]);

  // OnCompare decides when assigned: reverse order.
  list->OnCompare = [](TObject*, TListItem* a, TListItem* b, LPARAM, int& result) {
    result = -lstrcmpW(static_cast<TVelListItem*>(a)->GetCaption().c_str(),
                       static_cast<TVelListItem*>(b)->GetCaption().c_str());
  };
  ASSERT_TRUE(list->AlphaSort());
  EXPECT_EQ(list->Item(0)->GetCaption(), expected[3]);
}

TEST_F(ComCtrls, OwnerDataShowsAndFindsWideRows) {
  // Rows with characters outside the code page.
  const std::vector<std::wstring> rows = {L"\u03B1\u03B1", L"\u03B2\u03B2", L"\u4E2D\u6587", L"\u263A"};
  list->SetOwnerData(true);
  list->OnData = [&](TObject*, TListItem* item) {
    auto* wide = static_cast<TVelListItem*>(item);
    const int i = item->Index();
    wide->SetCaption(rows[static_cast<size_t>(i)]);
    if (i % 2 == 0) wide->SubItems()->Add(L"\u00B5" + std::to_wstring(i));
  };
  list->GetItems()->SetCount(static_cast<int>(rows.size()));
  HWND h = list->GetHandle();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(CellText(h, i, 0), rows[static_cast<size_t>(i)]) << i;
    // An odd row has no sub-item: nothing of the even row fetched before it may show.
    EXPECT_EQ(CellText(h, i, 1), i % 2 == 0 ? L"\u00B5" + std::to_wstring(i) : L"") << i;
  }
  EXPECT_EQ(list->Item(1)->GetCaption(), rows[1]);

  // A handler that gives only 8-bit texts: the wide text fetched before (of the same 8-bit form)
  // must not come back.
  const TLVOwnerDataEvent wide = list->OnData;
  EXPECT_EQ(CellText(h, 2, 0), rows[2]);
  list->OnData = [&](TObject*, TListItem* item) { item->SetCaption(WideToAnsi(rows[static_cast<size_t>(item->Index())])); };
  EXPECT_EQ(CellText(h, 2, 0), AnsiToWide(WideToAnsi(rows[2])));
  list->OnData = wide;

  // The control's search asks the view in the wide form.
  std::wstring asked;
  TItemFind askedFind = ifData;
  list->OnDataFind = [&](TObject*, TItemFind find, const std::wstring& text, const POINT&, void*, int, TSearchDirection,
                         bool, int& index) {
    asked = text;
    askedFind = find;
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].compare(0, text.size(), text) == 0) index = static_cast<int>(i);
  };
  auto find = [&](const std::wstring& text, UINT flags) {
    LVFINDINFOW info = {};
    info.flags = flags;
    info.psz = text.c_str();
    return SendMessageW(h, LVM_FINDITEMW, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&info));
  };
  EXPECT_EQ(find(rows[2], LVFI_STRING), 2);
  EXPECT_EQ(asked, rows[2]);
  EXPECT_EQ(askedFind, ifExactString);
  EXPECT_EQ(find(L"\u263A", LVFI_STRING | LVFI_PARTIAL), 3);
  EXPECT_EQ(askedFind, ifPartialString);

  // Without the wide handler the library's 8-bit one gets the text in 8 bits; without either, no row.
  list->OnDataFind = nullptr;
  std::string seen;
  static_cast<TCustomListView*>(list)->OnDataFind = [&](TObject*, TItemFind, const std::string& text, const POINT&,
                                                        void*, int, TSearchDirection, bool, int& index) {
    seen = text;
    index = 1;
  };
  EXPECT_EQ(find(rows[1], LVFI_STRING), 1);
  EXPECT_EQ(seen, WideToAnsi(rows[1]));
  static_cast<TCustomListView*>(list)->OnDataFind = nullptr;
  EXPECT_EQ(find(rows[1], LVFI_STRING), -1);
}

// The in-place edit window of a caption edit, started by the control itself.
HWND StartLabelEdit(TVelListView* list, int row) {
  return reinterpret_cast<HWND>(SendMessageW(list->GetHandle(), LVM_EDITLABELW, static_cast<WPARAM>(row), 0));
}

TEST_F(ComCtrls, InPlaceEditWindowReachesTheViewsKeyEvents) {
  list->SetReadOnly(false);
  std::vector<WORD> keysDown;
  list->OnKeyDown = [&](TObject*, WORD& key, int) {
    keysDown.push_back(key);
    if (key == VK_F2) key = 0;  // swallowed
  };
  list->OnKeyPress = [](TObject*, char& key) {
    if (key == 'x') key = 0;  // swallowed
  };
  std::wstring edited;
  list->OnEdited = [&](TObject*, TVelListItem*, std::wstring& s) { edited = s; };

  HWND edit = StartLabelEdit(list, 4);
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(IsWindowUnicode(edit));
  SetWindowTextW(edit, L"");
  // Characters outside the code page pass whole; a swallowed key never reaches the edit window.
  for (wchar_t c : std::wstring(L"a\u263Ax\u4E2D")) SendMessageW(edit, WM_CHAR, c, 1);
  wchar_t text[32] = {};
  GetWindowTextW(edit, text, 32);
  EXPECT_STREQ(text, L"a\u263A\u4E2D");
  SendMessageW(edit, WM_KEYDOWN, VK_F2, 1);
  EXPECT_EQ(keysDown, std::vector<WORD>{VK_F2});

  // Return ends the edit; the item shows the wide text.
  SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 1);
  EXPECT_EQ(edited, L"a\u263A\u4E2D");
  EXPECT_EQ(list->Item(4)->GetCaption(), L"a\u263A\u4E2D");
  EXPECT_EQ(CellText(list->GetHandle(), 4, 0), L"a\u263A\u4E2D");

  // An exception of a key handler goes to the application, never through the edit window.
  list->OnKeyDown = [](TObject*, WORD&, int) { throw std::runtime_error("key handler failed"); };
  std::string reported;
  const TExceptionEvent keep = Application->OnException;
  Application->OnException = [&](TObject* sender, const std::exception& e) {
    EXPECT_EQ(sender, list);
    reported = e.what();
  };
  edit = StartLabelEdit(list, 5);
  ASSERT_NE(edit, nullptr);
  SendMessageW(edit, WM_KEYDOWN, 'Q', 1);
  Application->OnException = keep;
  EXPECT_EQ(reported, "key handler failed");
  list->OnKeyDown = nullptr;
  SendMessageW(edit, WM_KEYDOWN, VK_ESCAPE, 1);

  // OnEditing may refuse: no edit window.
  static_cast<TCustomListView*>(list)->OnEditing = [](TObject*, TListItem*, bool& allow) { allow = false; };
  EXPECT_EQ(StartLabelEdit(list, 6), nullptr);
}

TEST_F(ComCtrls, CheckBoxesBringSubItemImagesAndInfoTips) {
  const DWORD extra = LVS_EX_SUBITEMIMAGES | LVS_EX_INFOTIP;
  auto exStyle = [&] { return static_cast<DWORD>(SendMessageW(list->GetHandle(), LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0)); };
  EXPECT_EQ(exStyle() & (extra | LVS_EX_CHECKBOXES), 0u);
  list->SetCheckboxes(true);
  EXPECT_EQ(exStyle() & (extra | LVS_EX_CHECKBOXES), extra | LVS_EX_CHECKBOXES);
  // Any later change of the extended style keeps them, as does a new window.
  list->SetGridLines(true);
  list->SetShowColumnHeaders(false);
  EXPECT_EQ(exStyle() & (extra | LVS_EX_CHECKBOXES | LVS_EX_GRIDLINES), extra | LVS_EX_CHECKBOXES | LVS_EX_GRIDLINES);
}

TEST_F(ComCtrls, InfoTipRequestAnsweredInTheWideBuffer) {
  auto ask = [&](int row, const std::wstring& offered, int bufferChars) {
    std::wstring buffer(static_cast<size_t>(bufferChars), L'\0');
    std::copy(offered.begin(), offered.end(), buffer.begin());
    NMLVGETINFOTIPW info = {};
    info.hdr.hwndFrom = list->GetHandle();
    info.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(list->GetHandle()));
    info.hdr.code = static_cast<UINT>(LVN_GETINFOTIPW);
    info.pszText = &buffer[0];
    info.cchTextMax = bufferChars;
    info.iItem = row;
    SendMessageW(form->GetHandle(), WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&info));
    return std::wstring(buffer.c_str());
  };
  // Without a handler the control's own text stays, wide characters and all.
  EXPECT_EQ(ask(3, Row(3), 80), Row(3));

  TListItem* tipped = nullptr;
  std::string offered;
  list->OnInfoTip = [&](TObject*, TListItem* item, std::string& tip) {
    tipped = item;
    offered = tip;
    tip = "Row " + std::to_string(item->Index()) + " of twelve";
  };
  EXPECT_EQ(ask(3, L"\u00E9t\u00E9", 80), L"Row 3 of twelve");
  EXPECT_EQ(tipped, list->Item(3));
  EXPECT_EQ(offered, WideToAnsi(L"\u00E9t\u00E9"));
  // A tip longer than the buffer is cut to what fits, terminated.
  EXPECT_EQ(ask(7, L"", 6), L"Row 7");
}

TEST_F(ComCtrls, CopySelectionGivesWideCaptionsInItemOrder) {
  list->SetMultiSelect(true);
  TStringList a, b, c;
  list->Item(9)->Data = &a;
  list->Item(2)->Data = &b;
  list->Item(5)->Data = &c;
  for (int row : {9, 2, 5}) {
    LVITEMW state = {};
    state.stateMask = LVIS_SELECTED;
    state.state = LVIS_SELECTED;
    SendMessageW(list->GetHandle(), LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&state));
  }
  auto* wide = New<TVelListView>(form);
  wide->SetParent(form);
  auto* plain = New<TListView>(form);
  plain->SetParent(form);
  list->CopySelection(wide);
  list->CopySelection(plain);
  ASSERT_EQ(wide->GetItems()->Count(), 3);
  ASSERT_EQ(plain->GetItems()->Count(), 3);
  const int rows[] = {2, 5, 9};
  const void* data[] = {&b, &c, &a};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(wide->Item(i)->GetCaption(), Row(rows[i]));
    EXPECT_EQ(CellText(wide->GetHandle(), i, 0), Row(rows[i]));
    EXPECT_EQ(wide->Item(i)->Data, data[i]);
    // A control without wide captions gets the 8-bit form.
    EXPECT_EQ(plain->GetItems()->Item(i)->GetCaption(), WideToAnsi(Row(rows[i])));
    EXPECT_EQ(plain->GetItems()->Item(i)->Data, data[i]);
  }
}

TEST_F(ComCtrls, OwnerDrawnRowsShowWideCaptions) {
  // Two captions with the same 8-bit form ("?"): drawn wide, the two rows differ.
  list->SetOwnerDraw(true);
  list->Item(0)->SetCaption(L"\u0436\u0436\u0436");
  list->Item(1)->SetCaption(L"\u043F\u043F\u043F");
  ASSERT_EQ(list->Item(0)->TListItem::GetCaption(), list->Item(1)->TListItem::GetCaption());
  HWND h = list->GetHandle();
  RECT rows[2];
  for (int i = 0; i < 2; ++i) {
    rows[i].left = LVIR_BOUNDS;
    SendMessageW(h, LVM_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&rows[i]));
  }
  RECT client;
  GetClientRect(h, &client);
  MemorySurface surface(client.right, client.bottom);
  SendMessageW(h, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(surface.dc()), PRF_CLIENT | PRF_ERASEBKGND);
  auto rowPixels = [&](const RECT& r) {
    std::vector<COLORREF> p;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < std::min<LONG>(r.left + 100, client.right); ++x) p.push_back(GetPixel(surface.dc(), x, y));
    return p;
  };
  const std::vector<COLORREF> first = rowPixels(rows[0]), second = rowPixels(rows[1]);
  ASSERT_EQ(first.size(), second.size());
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), IsDark)) << "row 0 shows no text";
  EXPECT_NE(first, second);
}

TEST_F(ComCtrls, ColumnWidthsFromTheHeaderSurviveRecreation) {
  auto header = [&] { return reinterpret_cast<HWND>(SendMessageW(list->GetHandle(), LVM_GETHEADER, 0, 0)); };
  auto width = [&](int column) { return list->GetColumns()->Items(column)->GetWidth(); };
  // The user drags the divider of the first column (at x = 100) 40 pixels to the right.
  SendMessageW(header(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(99, 5));
  SendMessageW(header(), WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(139, 5));
  SendMessageW(header(), WM_LBUTTONUP, 0, MAKELPARAM(139, 5));
  ASSERT_EQ(width(0), 140);
  list->RecreateWnd();
  EXPECT_EQ(width(0), 140);
  // A double click on the second column's divider fits the column to its texts.
  SendMessageW(header(), WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(239, 5));
  const int fitted = width(1);
  EXPECT_NE(fitted, 100);
  list->RecreateWnd();
  EXPECT_EQ(width(1), fitted);
  // The width the control forwards while a divider is dragged.
  HDITEMW item = {};
  item.mask = HDI_WIDTH;
  item.cxy = 77;
  NMHEADERW tracked = {};
  tracked.hdr.hwndFrom = list->GetHandle();
  tracked.hdr.code = static_cast<UINT>(HDN_TRACKW);
  tracked.iItem = 1;
  tracked.pitem = &item;
  list->Perform(CN_NOTIFY, 0, reinterpret_cast<LPARAM>(&tracked));
  EXPECT_EQ(tracked.hdr.code, static_cast<UINT>(HDN_TRACKW));
  list->RecreateWnd();
  EXPECT_EQ(width(1), 77);
}

// A new window (a property that forces one) shows the same wide captions and sub-items, those
// without an 8-bit form included, and the items keep them.
TEST_F(ComCtrls, WideTextsSurviveANewWindow) {
  TVelListItem* item = list->Item(2);
  TStringList objects[3];
  FillWideSubItems(item, objects);
  item->SetCaption(L"\u0436\u263A caption");
  HWND before = list->GetHandle();
  list->RecreateWnd();
  HWND h = list->GetHandle();
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h, before);
  EXPECT_EQ(CellText(h, 2, 0), L"\u0436\u263A caption");
  EXPECT_EQ(CellText(h, 2, 1), kWideSubTexts[0]);
  EXPECT_EQ(CellText(h, 3, 0), Row(3));
  ExpectPairedSubItems(item, objects, {0, 1, 2}, "after the new window");
  EXPECT_EQ(item->GetCaption(), L"\u0436\u263A caption");
}

TEST_F(ComCtrls, ItemClassMustBeWide) {
  EXPECT_NE(As<TVelListItems>(static_cast<TCustomListView*>(list)->GetItems()), nullptr);
  list->OnCreateItemClass = [](TCustomListView*, TClass& cls) { cls = &TListItem::StaticClassInfo; };
  const int before = list->GetItems()->Count();
  EXPECT_THROW(list->AddItem(), EVelInternalError);
  EXPECT_EQ(list->GetItems()->Count(), before);
  list->OnCreateItemClass = nullptr;
  EXPECT_NE(list->TemporaryItem(), nullptr);
}

namespace {
// Records the notification format each window of the thread is switched to (CCM_SETUNICODEFORMAT):
// the progress bar of the platform does not answer the query for it.
struct TFormatSwitches {
  static std::map<HWND, int>& Seen() {
    static std::map<HWND, int> seen;
    return seen;
  }
  static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam) {
    const auto* m = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && m->message == CCM_SETUNICODEFORMAT) Seen()[m->hwnd] = int(m->wParam);
    return CallNextHookEx(nullptr, code, wParam, lParam);
  }
  HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, Hook, nullptr, GetCurrentThreadId());
  TFormatSwitches() { Seen().clear(); }
  ~TFormatSwitches() { UnhookWindowsHookEx(hook); }
  int Asked(HWND h) const { return Seen().count(h) ? Seen()[h] : -1; }
};
}  // namespace

// Both are switched to wide notifications once made; the up-down says so when asked.
TEST_F(ComCtrls, ProgressBarAndUpDownAreUnicodeWindows) {
  TFormatSwitches formats;
  auto* progress = New<TVelProgressBar>(form);
  progress->SetParent(form);
  progress->SetBounds(320, 8, 150, 16);
  progress->SetMax(12);
  progress->SetPosition(5);
  ASSERT_TRUE(IsWindowUnicode(progress->GetHandle()));
  EXPECT_EQ(formats.Asked(progress->GetHandle()), 1);
  EXPECT_EQ(SendMessageW(progress->GetHandle(), PBM_GETPOS, 0, 0), 5);
  progress->SetPosition(9);
  EXPECT_EQ(SendMessageW(progress->GetHandle(), PBM_GETPOS, 0, 0), 9);
  progress->SetHintText(L"\u263A busy");
  EXPECT_EQ(progress->GetHintText(), L"\u263A busy");

  auto* edit = New<TVelEdit>(form);
  edit->SetParent(form);
  edit->SetBounds(320, 40, 60, 24);
  auto* updown = New<TVelUpDown>(form);
  updown->SetParent(form);
  updown->SetBounds(380, 40, 16, 24);
  updown->SetMin(1);
  updown->SetMax(100);
  updown->SetAssociate(edit);
  updown->SetPosition(75);
  ASSERT_TRUE(IsWindowUnicode(updown->GetHandle()));
  EXPECT_EQ(formats.Asked(updown->GetHandle()), 1);
  EXPECT_NE(SendMessageW(updown->GetHandle(), CCM_GETUNICODEFORMAT, 0, 0), 0);
  EXPECT_EQ(edit->GetText(), L"75");
  EXPECT_EQ(updown->GetPosition(), 75);
  // The arrow writes the next value into the edit.
  SendMessageW(updown->GetHandle(), UDM_SETPOS32, 0, 80);
  EXPECT_EQ(updown->GetPosition(), 80);
}

TEST(ComCtrlsPublished, ListViewProgressBarAndUpDownPublishTheirWholeSets) {
  EXPECT_EQ(std::vector<std::string>{},
            Unpublished(&TVelListView::StaticClassInfo,
                        {"Action", "Align", "AllocBy", "Anchors", "BevelEdges", "BevelInner", "BevelOuter", "BevelKind",
                         "BevelWidth", "BiDiMode", "BorderStyle", "BorderWidth", "Checkboxes", "Color", "Columns",
                         "ColumnClick", "Constraints", "Ctl3D", "DragCursor", "DragKind", "DragMode", "Enabled", "Font",
                         "FlatScrollBars", "FullDrag", "GridLines", "HideSelection", "Hint", "HotTrack", "HotTrackStyles",
                         "HoverTime", "IconOptions", "Items", "LargeImages", "MultiSelect", "OwnerData", "OwnerDraw",
                         "ReadOnly", "RowSelect", "ParentBiDiMode", "ParentColor", "ParentFont", "ParentShowHint",
                         "PopupMenu", "ShowColumnHeaders", "ShowWorkAreas", "ShowHint", "SmallImages", "SortType",
                         "StateImages", "TabOrder", "TabStop", "ViewStyle", "Visible", "OnAdvancedCustomDraw",
                         "OnAdvancedCustomDrawItem", "OnAdvancedCustomDrawSubItem", "OnChange", "OnChanging",
                         "OnClick", "OnColumnClick", "OnColumnDragged", "OnColumnRightClick", "OnCompare",
                         "OnContextPopup", "OnCustomDraw", "OnCustomDrawItem", "OnCustomDrawSubItem", "OnData",
                         "OnDataFind", "OnDataHint", "OnDataStateChange", "OnDblClick", "OnDeletion", "OnDrawItem",
                         "OnEdited", "OnEditing", "OnEndDock", "OnEndDrag", "OnEnter", "OnExit", "OnGetImageIndex",
                         "OnGetSubItemImage", "OnDragDrop", "OnDragOver", "OnInfoTip", "OnInsert", "OnKeyDown",
                         "OnKeyPress", "OnKeyUp", "OnMouseDown", "OnMouseMove", "OnMouseUp", "OnResize",
                         "OnSelectItem", "OnStartDock", "OnStartDrag"}));
  EXPECT_EQ(std::vector<std::string>{},
            Unpublished(&TVelProgressBar::StaticClassInfo,
                        {"Align", "Anchors", "BorderWidth", "DragCursor", "DragKind", "DragMode", "Enabled",
                         "Constraints", "Hint", "Min", "Max", "Orientation", "ParentShowHint", "PopupMenu", "Position",
                         "Smooth", "Step", "ShowHint", "TabOrder", "TabStop", "Visible", "OnContextPopup", "OnDragDrop",
                         "OnDragOver", "OnEndDock", "OnEndDrag", "OnEnter", "OnExit", "OnMouseDown", "OnMouseMove",
                         "OnMouseUp", "OnStartDock", "OnStartDrag"}));
  EXPECT_EQ(std::vector<std::string>{},
            Unpublished(&TVelUpDown::StaticClassInfo,
                        {"AlignButton", "Anchors", "Associate", "ArrowKeys", "Enabled", "Hint", "Min", "Max",
                         "Increment", "Constraints", "Orientation", "ParentShowHint", "PopupMenu", "Position",
                         "ShowHint", "TabOrder", "TabStop", "Thousands", "Visible", "Wrap", "OnChanging", "OnChangingEx",
                         "OnContextPopup", "OnClick", "OnEnter", "OnExit", "OnMouseDown", "OnMouseMove", "OnMouseUp"}));
}

TEST_F(ComCtrls, WideViewDrawsSmallImagesAndCustomColoursAndReportsColumnClicks) {
  auto* images = New<TImageList>(form);
  TBitmap red;
  red.SetPixelFormat(pf24bit);
  red.SetWidth(16);
  red.SetHeight(16);
  red.Canvas()->Brush()->SetColor(clRed);
  red.Canvas()->FillRect(RECT{0, 0, 16, 16});
  images->Add(&red, nullptr);
  list->SetSmallImages(images);
  list->Item(0)->SetImageIndex(0);
  list->OnCustomDrawItem = [](TCustomListView* sender, TListItem* item, unsigned, bool&) {
    if (item->Index() == 2) sender->Canvas()->Font()->SetColor(clBlue);
  };
  HWND h = list->GetHandle();
  RECT client;
  GetClientRect(h, &client);
  MemorySurface surface(client.right, client.bottom);
  SendMessageW(h, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(surface.dc()), PRF_CLIENT | PRF_ERASEBKGND);
  auto count = [&](int row, bool (*match)(COLORREF)) {
    RECT r{};
    r.left = LVIR_BOUNDS;
    SendMessageW(h, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&r));
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = std::max<LONG>(r.left, 0); x < std::min<LONG>(r.right, client.right); ++x) n += match(GetPixel(surface.dc(), x, y));
    return n;
  };
  auto isRed = [](COLORREF c) { return c == RGB(255, 0, 0); };
  auto isBlue = [](COLORREF c) { return GetBValue(c) > 160 && GetRValue(c) < 90 && GetGValue(c) < 90; };
  EXPECT_GE(count(0, isRed), 16 * 10);
  EXPECT_EQ(0, count(1, isRed));
  EXPECT_GT(count(2, isBlue), 10);
  EXPECT_EQ(0, count(1, isBlue));

  TListColumn* clicked = nullptr;
  list->OnColumnClick = [&](TObject*, TListColumn* column) { clicked = column; };
  HWND header = reinterpret_cast<HWND>(SendMessageW(h, LVM_GETHEADER, 0, 0));
  RECT r{};
  SendMessageW(header, HDM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&r));
  const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  SendMessageW(header, WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessageW(header, WM_LBUTTONUP, 0, at);
  EXPECT_EQ(list->GetColumns()->Items(1), clicked);
}

}  // namespace
