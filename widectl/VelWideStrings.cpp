// Items are reached only through the virtual accessors, so every operation here works on any
// descendant's storage; bulk operations hold the update bracket through WideStringsUpdate.
#include "VelWideStrings.h"

#include <windows.h>

#include <utility>
#include <vector>

#include "VelClasses.h"
#include "VelSystem.h"
#include "VelWideStrUtils.h"

UI_IMPLEMENT_CLASS(TWideStrings, ui::TPersistent, nullptr, nullptr, nullptr, nullptr)

namespace {

int CompareWide(DWORD flags, const std::wstring& a, const std::wstring& b) {
  // CompareStringW answers CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN (1, 2, 3), so
  // subtracting CSTR_EQUAL yields -1, 0 or 1; a failed call returns 0, which becomes -2 and reads
  // as "less".
  return CompareStringW(LOCALE_USER_DEFAULT, flags, a.data(), static_cast<int>(a.size()), b.data(),
                        static_cast<int>(b.size())) - CSTR_EQUAL;
}

}  // namespace

// Case is ignored under the user locale's rules, so "ABC" and "abc" compare as 0; WideCompareStr
// below passes no flags, so the same pair is unequal there.
int WideCompareText(const std::wstring& a, const std::wstring& b) { return CompareWide(NORM_IGNORECASE, a, b); }
int WideCompareStr(const std::wstring& a, const std::wstring& b) { return CompareWide(0, a, b); }

ui::TObject* TWideStrings::GetObjectAt(int) const { return nullptr; }

// Two passes: the first sums each item plus two for CR LF so the string is reserved once; items
// "ab" and "c" need 7 characters and give "ab\r\nc\r\n".
std::wstring TWideStrings::GetWholeText() const {
  const int count = GetEntryCount();
  size_t length = 0;
  for (int i = 0; i < count; ++i) length += GetItemAt(i).size() + 2;
  std::wstring text;
  text.reserve(length);
  for (int i = 0; i < count; ++i) {
    text += GetItemAt(i);
    text += L"\r\n";
  }
  return text;
}

void TWideStrings::SetItemAt(int index, const std::wstring& s) {
  // The object is read before Delete removes the item, then inserted back with the new text at the
  // same index.
  ui::TObject* object = GetObjectAt(index);
  Delete(index);
  InsertWithObject(index, s, object);
}

// These base versions do nothing, so a descendant without object storage or an updating state
// simply ignores them.
void TWideStrings::SetObjectAt(int, ui::TObject*) {}
void TWideStrings::SetItemCapacity(int) {}
void TWideStrings::SetUpdatingFlag(bool) {}

void TWideStrings::SetWholeText(const std::wstring& text) {
  // The bracket makes Clear and every Add one change for listeners, and it closes even if an Add
  // raises.
  WideStringsUpdate update(this);
  Clear();
  const wchar_t* p = text.c_str();  // the terminator stops the scan at the end as a zero would
  while (*p != 0) {
    const wchar_t* start = p;
    while (*p != 0 && *p != L'\n' && *p != L'\r' && *p != 0x2028) ++p;
    Add(std::wstring(start, p));
    // The three skips run in order, so "a\r\nb\n\nc" gives "a", "b", "", "c"; a CR LF followed by
    // U+2028 counts as a single break, while "\n\r" counts as two.
    if (*p == L'\r') ++p;
    if (*p == L'\n') ++p;
    if (*p == 0x2028) ++p;
  }
}

int TWideStrings::CompareItemTexts(const std::wstring& a, const std::wstring& b) const {
  return WideCompareText(a, b);
}

int TWideStrings::Add(const std::wstring& s) {
  // The new item goes at the current count, so the returned index is the old count.
  const int index = GetEntryCount();
  Insert(index, s);
  return index;
}

int TWideStrings::AddWithObject(const std::wstring& s, ui::TObject* object) {
  const int index = Add(s);
  SetObjectAt(index, object);
  return index;
}

// The items of the source are taken before any is added: the source may be this list, or its own
// 8-bit view, which the additions would lengthen (or, sorted, reorder) under the walk.
void TWideStrings::AddAllFrom(ui::TStrings* strings) {
  std::vector<std::pair<std::wstring, ui::TObject*>> items;
  items.reserve(static_cast<size_t>(strings->GetCount()));
  for (int i = 0; i < strings->GetCount(); ++i) items.emplace_back(AnsiToWide(strings->Get(i)), strings->GetObject(i));
  WideStringsUpdate update(this);
  for (const auto& item : items) AddWithObject(item.first, item.second);
}

void TWideStrings::AddAllFrom(TWideStrings* strings) {
  // Copying first also means AddAllFrom(this) doubles the list exactly once (2 items become 4)
  // instead of chasing its own growth.
  std::vector<std::pair<std::wstring, ui::TObject*>> items;
  items.reserve(static_cast<size_t>(strings->GetEntryCount()));
  for (int i = 0; i < strings->GetEntryCount(); ++i) items.emplace_back(strings->GetItemAt(i), strings->GetObjectAt(i));
  WideStringsUpdate update(this);
  for (const auto& item : items) AddWithObject(item.first, item.second);
}

void TWideStrings::ExchangeItems(int a, int b) {
  WideStringsUpdate update(this);
  // Item a's text and object are saved before a is overwritten; each SetItemAt in the base is a
  // delete and an insert.
  const std::wstring textA = GetItemAt(a);
  ui::TObject* objectA = GetObjectAt(a);
  SetItemAt(a, GetItemAt(b));
  SetObjectAt(a, GetObjectAt(b));
  SetItemAt(b, textA);
  SetObjectAt(b, objectA);
}

wchar_t* TWideStrings::GetTextBuffer() const { return WideStrDuplicate(GetWholeText().c_str()); }

int TWideStrings::IndexOf(const std::wstring& s) const {
  for (int i = 0; i < GetEntryCount(); ++i)
    if (CompareItemTexts(GetItemAt(i), s) == 0) return i;
  return -1;
}

int TWideStrings::IndexOfNamePart(const std::wstring& name) const {
  const wchar_t separator = NamePartSeparator();
  for (int i = 0; i < GetEntryCount(); ++i) {
    const std::wstring item = GetItemAt(i);
    // Only the first separator splits the item: with "=", "Key=a=b" has the name part "Key" and
    // matches "key" under the default comparison.
    const size_t at = item.find(separator);
    if (at != std::wstring::npos && CompareItemTexts(item.substr(0, at), name) == 0) return i;
  }
  return -1;
}

int TWideStrings::IndexOfObjectRef(ui::TObject* object) const {
  // Matching is by pointer identity; in the base every object is null, so searching for null finds
  // index 0 in any non-empty list.
  for (int i = 0; i < GetEntryCount(); ++i)
    if (GetObjectAt(i) == object) return i;
  return -1;
}

void TWideStrings::InsertWithObject(int index, const std::wstring& s, ui::TObject* object) {
  Insert(index, s);
  SetObjectAt(index, object);
}

void TWideStrings::LoadFromFile(const std::wstring& fileName) {
  TVelFileStream stream(fileName, ui::fmOpenRead | ui::fmShareDenyWrite);
  LoadFromStream(&stream);
}

void TWideStrings::LoadFromStream(ui::TStream* stream) {
  // The outer bracket nests with the one inside SetWholeText, so listeners hear only this
  // outermost close.
  WideStringsUpdate update(this);
  SetWholeText(ReadRemainingUtf16(stream, false));
}

void TWideStrings::Move(int from, int to) {
  if (from == to) return;
  WideStringsUpdate update(this);
  const std::wstring s = GetItemAt(from);
  ui::TObject* object = GetObjectAt(from);
  // The copy goes in first and the item leaves only then: a move the list refuses (an index beyond
  // it, a sorted list, no memory) raises before anything changed. `to` is where the item ends.
  const int at = to > from ? to + 1 : to;
  if (to < 0 || at > GetEntryCount()) RaiseListError(L"List index out of bounds (%d)", to);
  InsertWithObject(at, s, object);
  const int old = to > from ? from : from + 1;
  try {
    Delete(old);
  } catch (...) {
    // A failed Delete removes the copy again, so the list is as it was before the move.
    Delete(at);
    throw;
  }
}

void TWideStrings::SaveToFile(const std::wstring& fileName) {
  TVelFileStream stream(fileName, vfmCreate);
  SaveToStream(&stream);
}

void TWideStrings::SaveToStream(ui::TStream* stream) { WriteUtf16(stream, GetWholeText()); }

// A null pointer clears the list, just as an empty text would.
void TWideStrings::SetTextBuffer(const wchar_t* text) { SetWholeText(text ? std::wstring(text) : std::wstring()); }

void TWideStrings::BeginChanges() {
  // The post-increment lets only the step from 0 to 1 notify; if that notice raises, the count
  // goes back so no level stays open.
  if (updateCount_++ > 0) return;
  try {
    SetUpdatingFlag(true);
  } catch (...) {
    --updateCount_;
    throw;
  }
}

void TWideStrings::EndChanges() {
  // An EndChanges without an open level is ignored, and the count reaches zero before
  // SetUpdatingFlag(false) is called.
  if (updateCount_ > 0 && --updateCount_ == 0) SetUpdatingFlag(false);
}

bool TWideStrings::EqualsList(const TWideStrings* other) const {
  // Comparison is case-sensitive and exact; objects and the delimiter, quote and separator
  // settings are not compared.
  if (!other || other->GetEntryCount() != GetEntryCount()) return false;
  for (int i = 0; i < GetEntryCount(); ++i)
    if (GetItemAt(i) != other->GetItemAt(i)) return false;
  return true;
}

void TWideStrings::RaiseListError(const wchar_t* message, int data) const {
  // Only the first %d is replaced: "List index out of bounds (%d)" with 5 becomes "List index out
  // of bounds (5)"; a null message gives an empty text.
  std::wstring text = message ? message : L"";
  const size_t at = text.find(L"%d");
  if (at != std::wstring::npos) text.replace(at, 2, std::to_wstring(data));
  throw ui::EStringListError(WideToAnsi(text));
}

wchar_t TWideStrings::GetSetting(uint8_t flag, wchar_t& value, wchar_t defaultValue) const {
  // The first read stores the default and marks it set, so a later Assign carries that default
  // over as a set value.
  if (!(setFlags_ & flag)) {
    value = defaultValue;
    setFlags_ |= flag;
  }
  return value;
}

void TWideStrings::PutSetting(uint8_t flag, wchar_t& value, wchar_t c) {
  value = c;
  setFlags_ |= flag;
}

wchar_t TWideStrings::ItemDelimiter() const { return GetSetting(kDelimiterSet, delimiter_, L','); }
void TWideStrings::SetItemDelimiter(wchar_t c) { PutSetting(kDelimiterSet, delimiter_, c); }
wchar_t TWideStrings::QuoteCharacter() const { return GetSetting(kQuoteSet, quoteCharacter_, L'"'); }
void TWideStrings::SetQuoteCharacter(wchar_t c) { PutSetting(kQuoteSet, quoteCharacter_, c); }
wchar_t TWideStrings::NamePartSeparator() const { return GetSetting(kSeparatorSet, namePartSeparator_, L'='); }
void TWideStrings::SetNamePartSeparator(wchar_t c) { PutSetting(kSeparatorSet, namePartSeparator_, c); }

void TWideStrings::Assign(ui::TPersistent* source) {
  // A copy of itself changes nothing.
  if (source == this) return;
  // Its own 8-bit view is copied before the list clears (with what its code page loses).
  if (auto* view = ui::As<TAnsiStringsForWideStringsAdapter>(source); view && view->List() == this) {
    ui::TStringList copy;
    copy.Assign(view);
    Assign(&copy);
    return;
  }
  if (auto* wide = ui::As<TWideStrings>(source)) {
    WideStringsUpdate update(this);
    Clear();
    // The flags travel with the raw characters, so a character the source never read stays unset
    // in the copy as well.
    setFlags_ = wide->setFlags_;
    delimiter_ = wide->delimiter_;
    quoteCharacter_ = wide->quoteCharacter_;
    namePartSeparator_ = wide->namePartSeparator_;
    AddAllFrom(wide);
    return;
  }
  if (auto* ansi = ui::As<ui::TStrings>(source)) {
    WideStringsUpdate update(this);
    Clear();
    // The library's characters are bytes: their codes carry over unchanged, the set flags stay.
    namePartSeparator_ = static_cast<unsigned char>(ansi->NameValueSeparator);
    quoteCharacter_ = static_cast<unsigned char>(ansi->QuoteChar);
    delimiter_ = static_cast<unsigned char>(ansi->Delimiter);
    AddAllFrom(ansi);
    return;
  }
  if (!source) inherited::AssignTo(this);  // the library's cannot-assign error, without asking ourselves
  inherited::Assign(source);
}

void TWideStrings::AssignTo(ui::TPersistent* dest) {
  if (auto* wide = ui::As<TWideStrings>(dest)) {
    // The destination's Assign meets this list in its TWideStrings branch and copies items,
    // objects and settings.
    wide->Assign(this);
    return;
  }
  if (auto* ansi = ui::As<ui::TStrings>(dest)) {
    // Taken before the destination clears: it may be this list's own 8-bit view.
    std::vector<std::pair<std::string, ui::TObject*>> items;
    items.reserve(static_cast<size_t>(GetEntryCount()));
    for (int i = 0; i < GetEntryCount(); ++i) items.emplace_back(WideToAnsi(GetItemAt(i)), GetObjectAt(i));
    ansi->BeginUpdate();
    try {
      ansi->Clear();
      // Only the low byte of each character survives: 0x0141 becomes 0x41.
      ansi->NameValueSeparator = static_cast<char>(NamePartSeparator() & 0xFF);
      ansi->QuoteChar = static_cast<char>(QuoteCharacter() & 0xFF);
      ansi->Delimiter = static_cast<char>(ItemDelimiter() & 0xFF);
      for (const auto& item : items) ansi->AddObject(item.first, item.second);
    } catch (...) {
      // EndUpdate runs on both the failing and the normal path, so the destination's own update
      // bracket always closes.
      ansi->EndUpdate();
      throw;
    }
    ansi->EndUpdate();
    return;
  }
  inherited::AssignTo(dest);
}

// ---- form files -----------------------------------------------------------------------------

void ReadWideStringsValue(ui::TReader* reader, TWideStrings* list) {
  // A single string value is taken as the whole text and split into lines; any other value type is
  // read as a list.
  switch (reader->NextValue()) {
    case ui::vaString:
    case ui::vaLString:
      list->SetWholeText(AnsiToWide(reader->ReadString()));
      return;
    case ui::vaWString:
    case ui::vaUTF8String:
      list->SetWholeText(reader->ReadWideString());
      return;
    default:
      break;
  }
  WideStringsUpdate update(list);
  reader->ReadListBegin();
  list->Clear();
  while (!reader->EndOfList()) {
    const ui::TValueType t = reader->NextValue();
    // Each element is widened if it is 8-bit and read as wide otherwise.
    list->Add(t == ui::vaString || t == ui::vaLString ? AnsiToWide(reader->ReadString()) : reader->ReadWideString());
  }
  reader->ReadListEnd();
}

void TWideStrings::DefineProperties(ui::TFiler* filer) {
  inherited::DefineProperties(filer);
  // Without an ancestor the items are written only when there are any; with one they are written
  // when it is not a TWideStrings or holds different items.
  bool hasData = Count() > 0;
  if (filer->Ancestor) {
    auto* ancestor = ui::As<TWideStrings>(filer->Ancestor);
    hasData = !ancestor || !EqualsList(ancestor);
  }
  filer->DefineProperty(
      "Strings", [this](ui::TReader* reader) { ReadWideStringsValue(reader, this); },
      [this](ui::TWriter* writer) {
        writer->WriteListBegin();
        // Every item is written as a wide string, whatever form it was read from.
        for (int i = 0; i < Count(); ++i) writer->WriteWideString(GetItemAt(i));
        writer->WriteListEnd();
      },
      hasData);
}
