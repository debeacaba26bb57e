// The 8-bit view converts item by item, so the library's own text, load and save operations on it
// convert every item with the view's code page. Files carry their character set in a byte-order
// mark; stream sizes are checked in 64 bits before anything is allocated.
#include "VelClasses.h"
#include "VelScope.h"

#include <algorithm>
#include <utility>

#include "VelSysUtils.h"
#include "VelSystem.h"

UI_IMPLEMENT_CLASS(TVelFileStream, ui::THandleStream, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TAnsiStrings, ui::TStrings, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TAnsiStringsForWideStringsAdapter, TAnsiStrings, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelStrings, TWideStrings, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelStringList, TVelStrings, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TWideComponentHelper, ui::TComponent, nullptr, nullptr, nullptr, nullptr)

namespace {

// A text read in one piece must fit the streams' 32-bit counts.
constexpr int64_t kMaxTextBytes = 0x7FFFFFFE;

// Everything from the current position to the end is read. An empty or already spent stream gives
// an empty string, and a size over the limit throws before any memory is taken.
std::string ReadRemainingBytes(ui::TStream* stream) {
  const int64_t remaining = stream->GetSize() - stream->GetPosition();
  if (remaining <= 0) return std::string();
  if (remaining > kMaxTextBytes) throw ui::EReadError(ui::SReadError);
  std::string bytes(static_cast<size_t>(remaining), '\0');
  stream->ReadBuffer(&bytes[0], static_cast<int32_t>(remaining));
  return bytes;
}

// The first two %s markers are filled in order, with the expanded file name and then the system's
// message for the error code.
std::wstring FileErrorText(const char* format, const std::wstring& fileName, DWORD error) {
  // The library's message is 8-bit ASCII text with two %s; the wide parts go in as they are.
  std::wstring text = AnsiToWide(format);
  const std::wstring parts[2] = {WideExpandFileName(fileName), WideSysErrorMessage(error)};
  size_t from = 0;
  for (const std::wstring& part : parts) {
    const size_t at = text.find(L"%s", from);
    if (at == std::wstring::npos) break;
    text.replace(at, 2, part);
    // The search goes on after the inserted part, so a "%s" inside the file name itself is not
    // replaced by the error text.
    from = at + part.size();
  }
  return text;
}

}  // namespace

// ---- TVelFileStream -------------------------------------------------------------------------

static HANDLE OpenVelFile(const std::wstring& fileName, uint16_t mode) {
  // The library's own create mode (0xFF00) creates too: its low bits would otherwise read as "open
  // for reading" and quietly leave an existing file as it was.
  const bool create = (mode & ui::fmCreate) == ui::fmCreate;
  HANDLE h = create ? WideFileCreate(fileName) : WideFileOpen(fileName, mode);
  if (h != INVALID_HANDLE_VALUE) return h;
  // The error code is taken at once, before building the message makes other system calls.
  const DWORD error = GetLastError();
  if (create) throw EWideFCreateError(FileErrorText(ui::SFCreateError, fileName, error));
  throw EWideFOpenError(FileErrorText(ui::SFOpenError, fileName, error));
}

TVelFileStream::TVelFileStream(const std::wstring& fileName, uint16_t mode)
    : ui::THandleStream(OpenVelFile(fileName, mode)) {}

TVelFileStream::~TVelFileStream() {
  // The stream owns the handle it opened and closes it here.
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

// ---- text in streams ------------------------------------------------------------------------

TWideTextCharSet DetectStreamCharSet(ui::TStream* stream) {
  const int64_t remaining = stream->GetSize() - stream->GetPosition();
  unsigned char mark[3] = {};
  // A mark needs at least 2 bytes. Shorter streams skip the check and read as ANSI.
  if (remaining >= 2) {
    stream->ReadBuffer(mark, 2);
    // A UTF-16 mark is consumed and the stream is left after it. A mismatch seeks back, so the
    // next check starts from the same place.
    if (mark[0] == 0xFF && mark[1] == 0xFE) return wtcUtf16LE;
    if (mark[0] == 0xFE && mark[1] == 0xFF) return wtcUtf16BE;
    stream->Seek(-2, ui::soCurrent);
  }
  // The 3-byte UTF-8 mark is checked the same way; with no mark at all the position is unchanged.
  if (remaining >= 3) {
    stream->ReadBuffer(mark, 3);
    if (mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) return wtcUtf8;
    stream->Seek(-3, ui::soCurrent);
  }
  return wtcAnsi;
}

std::wstring ReadRemainingUtf16(ui::TStream* stream, bool bigEndian) {
  const std::string bytes = ReadRemainingBytes(stream);
  // Each character takes two bytes, and an odd last byte is dropped. With little-endian order, the
  // bytes 0x41 0x00 give L'A'.
  std::wstring text(bytes.size() / 2, L'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char first = static_cast<unsigned char>(bytes[2 * i]);
    const unsigned char second = static_cast<unsigned char>(bytes[2 * i + 1]);
    text[i] = static_cast<wchar_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
  }
  return text;
}

void WriteUtf16(ui::TStream* stream, const std::wstring& text) {
  // The byte count, twice the length, must fit the 32-bit limit, and this is checked before the
  // buffer is allocated.
  if (text.size() > static_cast<size_t>(kMaxTextBytes / 2)) throw ui::EWriteError(ui::SWriteError);
  std::string bytes(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    // The low byte is written first, matching the little-endian mark that SaveToStreamWithMark
    // writes.
    bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>((text[i] >> 8) & 0xFF);
  }
  if (!bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// ---- TAnsiStringsForWideStringsAdapter ------------------------------------------------------

UINT TAnsiStringsForWideStringsAdapter::EffectiveCodePage() const {
  // A code page of zero means the default ANSI code page.
  return codePage_ ? codePage_ : DefaultAnsiCodePage;
}

std::string TAnsiStringsForWideStringsAdapter::Get(int index) const {
  // Every 8-bit read or write converts one item with the view's code page, so characters the page
  // lacks do not survive a round trip.
  return WideToCodePage(list_->GetItemAt(index), EffectiveCodePage());
}
int TAnsiStringsForWideStringsAdapter::GetCount() const { return list_->GetEntryCount(); }
ui::TObject* TAnsiStringsForWideStringsAdapter::GetObject(int index) const { return list_->GetObjectAt(index); }
void TAnsiStringsForWideStringsAdapter::Put(int index, const std::string& s) {
  list_->SetItemAt(index, CodePageToWide(s, EffectiveCodePage()));
}
void TAnsiStringsForWideStringsAdapter::PutObject(int index, ui::TObject* obj) { list_->SetObjectAt(index, obj); }
void TAnsiStringsForWideStringsAdapter::Insert(int index, const std::string& s) {
  list_->Insert(index, CodePageToWide(s, EffectiveCodePage()));
}
void TAnsiStringsForWideStringsAdapter::Delete(int index) { list_->Delete(index); }
void TAnsiStringsForWideStringsAdapter::Clear() { list_->Clear(); }
// The view's bracket counts in the list's own, so that the list's bulk operations run inside a bulk
// operation of the view fire their notices once, when the outermost bracket closes.
void TAnsiStringsForWideStringsAdapter::SetUpdateState(bool updating) {
  if (updating)
    list_->BeginChanges();
  else
    list_->EndChanges();
}

// The scope guard ends the update even when reading or converting throws.
void TAnsiStringsForWideStringsAdapter::LoadFromStreamInCodePage(ui::TStream* stream, UINT codePage) {
  BeginUpdate();
  const auto endUpdate = OnScopeEnd([this] { EndUpdate(); });
  // The whole rest of the stream is converted once in the given code page, then split into items
  // by the list's text setter.
  list_->SetWholeText(CodePageToWide(ReadRemainingBytes(stream), codePage));
}

void TAnsiStringsForWideStringsAdapter::SaveToStreamInCodePage(ui::TStream* stream, UINT codePage) {
  const std::string text = WideToCodePage(list_->GetWholeText(), codePage);
  if (text.size() > static_cast<size_t>(kMaxTextBytes)) throw ui::EWriteError(ui::SWriteError);
  // No mark is written, and nothing is written for empty text.
  if (!text.empty()) stream->WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
}

// ---- TVelStrings ----------------------------------------------------------------------------

TVelStrings::TVelStrings() : ansiStrings_(new TAnsiStringsForWideStringsAdapter(this)) {}

// The list owns its 8-bit view.
TVelStrings::~TVelStrings() { delete ansiStrings_; }

void TVelStrings::SetAnsiStrings(ui::TStrings* strings) {
  // Assigning from any other list converts its items into this one directly.
  if (strings != ansiStrings_) {
    ansiStrings_->Assign(strings);
    return;
  }
  // Its own view: the 8-bit texts are copied first, then given back (with what the code page loses).
  ui::TStringList copy;
  copy.Assign(strings);
  ansiStrings_->Assign(&copy);
}

void TVelStrings::LoadFromFile(const std::wstring& fileName) {
  // The file can be read while others also read it, but not written.
  TVelFileStream stream(fileName, ui::fmOpenRead | ui::fmShareDenyWrite);
  LoadedFileCharSet = DetectStreamCharSet(&stream);
  // The detection moved the position past a mark, so the stream is rewound and LoadFromStream
  // detects the mark again.
  stream.SetPosition(0);
  LoadFromStream(&stream);
}

void TVelStrings::LoadFromStream(ui::TStream* stream) { LoadFromStreamWithMark(stream, true); }

void TVelStrings::SaveToFile(const std::wstring& fileName) {
  TVelFileStream stream(fileName, vfmCreate);
  SaveToStream(&stream);
}

void TVelStrings::SaveToStream(ui::TStream* stream) { SaveToStreamWithMark(stream, true); }

void TVelStrings::LoadFromStreamWithMark(ui::TStream* stream, bool detectMark) {
  WideStringsUpdate update(this);
  // Without detection the stream is read as UTF-16 little-endian from its current position.
  const TWideTextCharSet charSet = detectMark ? DetectStreamCharSet(stream) : wtcUtf16LE;
  std::wstring text;
  switch (charSet) {
    case wtcUtf16LE:
    case wtcUtf16BE:
      text = ReadRemainingUtf16(stream, charSet == wtcUtf16BE);
      break;
    case wtcUtf8:
      text = Utf8ToWide(ReadRemainingBytes(stream));
      break;
    case wtcAnsi:
      // Text with no mark is read in the system's ANSI code page, not the view's code page.
      text = CodePageToWide(ReadRemainingBytes(stream), CP_ACP);
      break;
  }
  SetWholeText(text);
}

void TVelStrings::SaveToStreamWithMark(ui::TStream* stream, bool writeMark) {
  if (writeMark) {
    static const unsigned char kMark[2] = {0xFF, 0xFE};
    stream->WriteBuffer(kMark, 2);
  }
  WriteUtf16(stream, GetWholeText());
}

// ---- TVelStringList -------------------------------------------------------------------------

TVelStringList::~TVelStringList() {
  // Nothing is notified while the list goes.
  OnChange = ui::TNotifyEvent();
  OnChanging = ui::TNotifyEvent();
}

void TVelStringList::CheckIndex(int index) const {
  // Valid indexes run from 0 to count - 1; anything else throws with the index in the message.
  if (index < 0 || index >= count_) throw ui::EStringListError(ui::Format(ui::SListIndexError, index));
}

std::wstring TVelStringList::GetItemAt(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].String;
}

ui::TObject* TVelStringList::GetObjectAt(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].Object;
}

void TVelStringList::SetItemAt(int index, const std::wstring& s) {
  // A sorted list refuses changed texts, because a change could break its order.
  if (sorted_) throw ui::EStringListError(ui::SSortedListError);
  CheckIndex(index);
  NotifyChanging();
  items_[static_cast<size_t>(index)].String = s;
  NotifyChanged();
}

void TVelStringList::SetObjectAt(int index, ui::TObject* object) {
  CheckIndex(index);
  NotifyChanging();
  items_[static_cast<size_t>(index)].Object = object;
  NotifyChanged();
}

void TVelStringList::SetItemCapacity(int count) {
  // The capacity never drops below the count, so shrinking never cuts off entries.
  if (count < count_) count = count_;
  items_.resize(static_cast<size_t>(count));
  items_.shrink_to_fit();
  capacity_ = count;
}

void TVelStringList::SetUpdatingFlag(bool updating) {
  // The changing event goes out before the bracket closes the notifications, the change event
  // after it opens them again: one of each per outermost bracket.
  if (updating) {
    NotifyChanging();
    updating_ = true;
  } else {
    updating_ = false;
    NotifyChanged();
  }
}

int TVelStringList::CompareItemTexts(const std::wstring& a, const std::wstring& b) const {
  return caseSensitive_ ? WideCompareStr(a, b) : WideCompareText(a, b);
}

int TVelStringList::Add(const std::wstring& s) { return AddWithObject(s, nullptr); }

int TVelStringList::AddWithObject(const std::wstring& s, ui::TObject* object) {
  int index = count_;
  // In a sorted list, index becomes the sorted position. A duplicate is dropped (returning the
  // existing index) or refused according to Duplicates, and accepted otherwise. An unsorted list
  // appends.
  if (sorted_ && FindSorted(s, index)) {
    if (Duplicates == ui::dupIgnore) return index;
    if (Duplicates == ui::dupError) throw ui::EStringListError(ui::SDuplicateString);
  }
  InsertEntry(index, s, object);
  return index;
}

void TVelStringList::InsertEntry(int index, const std::wstring& s, ui::TObject* object) {
  // The copy of the text and the growth are what can run out of memory: both come before any entry
  // moves, so that a refused insert leaves the list as it was.
  TWideStringItem entry{s, object};
  if (count_ == capacity_) {
    // Growth is a quarter above 64 and 16 above 8, else 4. For example, a capacity of 100 grows to
    // 125, and 8 grows to 12.
    const int growth = capacity_ > 64 ? capacity_ / 4 : capacity_ > 8 ? 16 : 4;
    SetItemCapacity(capacity_ + growth);
  }
  NotifyChanging();
  // Entries from the index onwards move up one place, starting at the end so none is overwritten.
  for (int i = count_; i > index; --i) items_[static_cast<size_t>(i)] = std::move(items_[static_cast<size_t>(i - 1)]);
  items_[static_cast<size_t>(index)] = std::move(entry);
  ++count_;
  NotifyChanged();
}

void TVelStringList::Insert(int index, const std::wstring& s) { InsertWithObject(index, s, nullptr); }

void TVelStringList::InsertWithObject(int index, const std::wstring& s, ui::TObject* object) {
  if (sorted_) throw ui::EStringListError(ui::SSortedListError);
  // An index equal to the count is allowed, and appends.
  if (index < 0 || index > count_) throw ui::EStringListError(ui::Format(ui::SListIndexError, index));
  InsertEntry(index, s, object);
}

void TVelStringList::Delete(int index) {
  CheckIndex(index);
  NotifyChanging();
  for (int i = index; i + 1 < count_; ++i) items_[static_cast<size_t>(i)] = std::move(items_[static_cast<size_t>(i + 1)]);
  --count_;
  // The freed last slot is reset, so it keeps no text or object.
  items_[static_cast<size_t>(count_)] = TWideStringItem{};
  NotifyChanged();
}

void TVelStringList::Clear() {
  if (count_ == 0) return;
  NotifyChanging();
  // Swapping with an empty vector releases the memory, not just the count.
  std::vector<TWideStringItem>().swap(items_);
  count_ = 0;
  capacity_ = 0;
  NotifyChanged();
}

void TVelStringList::SwapAllEntries(std::vector<TWideStringItem>& entries) noexcept {
  items_.swap(entries);
  // The capacity becomes the new vector's size, so every slot counts as an entry.
  count_ = capacity_ = static_cast<int>(items_.size());
}

void TVelStringList::SwapEntries(int a, int b) {
  std::swap(items_[static_cast<size_t>(a)], items_[static_cast<size_t>(b)]);
}

void TVelStringList::ExchangeItems(int a, int b) {
  CheckIndex(a);
  CheckIndex(b);
  NotifyChanging();
  // Swapping two entries moves their texts and objects together.
  SwapEntries(a, b);
  NotifyChanged();
}

bool TVelStringList::FindSorted(const std::wstring& s, int& index) const {
  bool found = false;
  int low = 0, high = count_ - 1;
  while (low <= high) {
    // The midpoint is computed unsigned, so low + high cannot overflow.
    const int i = static_cast<int>((static_cast<unsigned>(low) + static_cast<unsigned>(high)) >> 1);
    const int c = CompareItemTexts(items_[static_cast<size_t>(i)].String, s);
    if (c < 0) {
      low = i + 1;
    } else {
      high = i - 1;
      // On an equal text the search still moves left. With dupAccept it goes on to the first of
      // equal entries; otherwise setting low ends the loop at the match. For "a","c" and "b": low
      // becomes 1, then high becomes 0, so index = 1, the insertion point.
      if (c == 0) {
        found = true;
        if (Duplicates != ui::dupAccept) low = i;
      }
    }
  }
  index = low;
  return found;
}

int TVelStringList::IndexOf(const std::wstring& s) const {
  if (!sorted_) return TVelStrings::IndexOf(s);
  int index;
  return FindSorted(s, index) ? index : -1;
}

int TVelStringList::IndexOfNamePart(const std::wstring& name) const {
  if (!sorted_) return TVelStrings::IndexOfNamePart(name);
  // The key is the name with its separator. The sorted search finds the first item not before it,
  // which matches when it starts with the key.
  const std::wstring key = name + NamePartSeparator();
  int index;
  FindSorted(key, index);
  if (index < count_ && CompareItemTexts(items_[static_cast<size_t>(index)].String.substr(0, key.size()), key) == 0)
    return index;
  return -1;
}

void TVelStringList::SortItems() {
  SortWithComparer([](TVelStringList* list, int a, int b) {
    return list->CompareItemTexts(list->items_[static_cast<size_t>(a)].String, list->items_[static_cast<size_t>(b)].String);
  });
}

void TVelStringList::SortWithComparer(const std::function<int(TVelStringList*, int, int)>& compare) {
  // An already sorted list is not sorted again. This is why SetSorted and SetCaseSensitive sort
  // while the flag is off.
  if (sorted_ || count_ <= 1) return;
  NotifyChanging();
  QuickSort(0, count_ - 1, compare);
  NotifyChanged();
}

void TVelStringList::QuickSort(int left, int right, const std::function<int(TVelStringList*, int, int)>& compare) {
  do {
    int i = left, j = right;
    // The comparer works on indexes, so the pivot index must follow its entry when a swap moves
    // it.
    int pivot = static_cast<int>((static_cast<unsigned>(left) + static_cast<unsigned>(right)) >> 1);
    do {
      while (compare(this, i, pivot) < 0) ++i;
      while (compare(this, j, pivot) > 0) --j;
      if (i <= j) {
        SwapEntries(i, j);
        if (pivot == i)
          pivot = j;
        else if (pivot == j)
          pivot = i;
        ++i;
        --j;
      }
    } while (i <= j);
    // The left part is sorted by recursion and the right part by the loop, which keeps the
    // recursion depth lower.
    if (left < j) QuickSort(left, j, compare);
    left = i;
  } while (left < right);
}

void TVelStringList::SetSorted(bool on) {
  if (on == sorted_) return;
  // The items are sorted before the flag is set; with the flag already on, SortWithComparer would
  // return without sorting.
  if (on) SortItems();
  sorted_ = on;
}

void TVelStringList::SetCaseSensitive(bool on) {
  if (on == caseSensitive_) return;
  caseSensitive_ = on;
  // The new comparison may order items differently, so a sorted list is sorted again, with the
  // flag lowered for the call.
  if (sorted_) {
    sorted_ = false;
    SortItems();
    sorted_ = true;
  }
}

void TVelStringList::NotifyChanged() {
  // Inside an update bracket no notice goes out; SetUpdatingFlag sends one pair around it.
  if (!updating_ && OnChange) OnChange(this);
}

void TVelStringList::NotifyChanging() {
  if (!updating_ && OnChanging) OnChanging(this);
}

// ---- wide companions ------------------------------------------------------------------------

namespace {
// Companions are ordered by the address of the component they serve, which lets lookups search by
// halving.
bool ServesBefore(const TWideComponentHelper* h, const ui::TComponent* c) { return h->Component() < c; }
}  // namespace

TWideComponentHelperList::~TWideComponentHelperList() {
  // Each companion leaves the list as it goes.
  while (!items_.empty()) items_.back()->Free();
}

TWideComponentHelper* FindWideComponentHelperIndex(const TWideComponentHelperList* registry,
                                                   const ui::TComponent* component) {
  // A null registry holds no companions.
  if (!registry) return nullptr;
  auto it = std::lower_bound(registry->items_.begin(), registry->items_.end(), component, ServesBefore);
  return it != registry->items_.end() && (*it)->Component() == component ? *it : nullptr;
}

TWideComponentHelper::TWideComponentHelper(ui::TComponent* component, TWideComponentHelperList* registry)
    : component_(component), registry_(registry) {
  ui::TComponent::Create(nullptr);
  // The component's removal notice reaches Notification, which frees the companion along with the
  // component.
  FreeNotification(component);
  auto& items = registry->items_;
  // Inserting at the lower bound keeps the list ordered by component.
  items.insert(std::lower_bound(items.begin(), items.end(), component, ServesBefore), this);
}

void TWideComponentHelper::BeforeDestruction() {
  if (registry_) {
    auto& items = registry_->items_;
    auto it = std::find(items.begin(), items.end(), this);
    if (it != items.end()) items.erase(it);
    // The registry is cleared so that the removal runs only once.
    registry_ = nullptr;
  }
  inherited::BeforeDestruction();
}

void TWideComponentHelper::Notification(ui::TComponent* c, ui::TOperation op) {
  inherited::Notification(c, op);
  // Only the served component's removal frees the companion; the pointer is cleared first.
  if (op == ui::opRemove && c == component_) {
    component_ = nullptr;
    Free();
  }
}

// ---- the synchronisation rule ---------------------------------------------------------------

std::wstring SyncWideText(std::wstring& stored, const std::string& current) {
  // The wide copy stands only while its ANSI form equals the current 8-bit text. If the 8-bit text
  // changed elsewhere, the wide copy is rebuilt from it.
  if (WideToAnsi(stored) != current) stored = AnsiToWide(current);
  return stored;
}

void SetSyncedWideText(const std::wstring& value, std::wstring& stored, const std::string& current,
                       const std::function<void(const std::string&)>& setter) {
  // Setting the value it already holds does nothing.
  if (value == SyncWideText(stored, current)) return;
  const std::string ansi = WideToAnsi(value);
  // When the value does not survive ANSI and its ANSI form equals the current 8-bit text, an empty
  // value goes to the setter first. That makes the final setter call a real change, so a new wide
  // value that maps to the same 8-bit text still goes through.
  if (AnsiToWide(ansi) != value && current == ansi) setter(std::string());
  stored = value;
  setter(ansi);
}

// ---- wide properties in form files ----------------------------------------------------------

void TVelStrings::DefineProperties(ui::TFiler* filer) {
  inherited::DefineProperties(filer);
  // The wide items are read by the shared reader; the writer slot is null and the flag is false,
  // so this property is only read, never written.
  filer->DefineProperty("WideStrings", [this](ui::TReader* reader) { ReadWideStringsValue(reader, this); }, nullptr,
                        false);
  filer->DefineProperty(
      "WideStringsW",
      [this](ui::TReader* reader) {
        // Older files carry the items a second time as UTF-8; "Strings" wins when it filled the list.
        const bool take = Count() == 0;
        std::vector<std::wstring> items;
        reader->ReadListBegin();
        while (!reader->EndOfList()) items.push_back(Utf8ToWide(reader->ReadString()));
        reader->ReadListEnd();
        if (!take) return;
        WideStringsUpdate update(this);
        Clear();
        for (const std::wstring& item : items) Add(item);
      },
      nullptr, false);
  filer->DefineProperty(
      "WideStrings_UTF7",
      [](ui::TReader* reader) {
        // The UTF-7 list is read and thrown away.
        reader->ReadListBegin();
        while (!reader->EndOfList()) reader->ReadString();
        reader->ReadListEnd();
      },
      nullptr, false);
}

void TVelWideStringPropertyFiler::DefineProperties(ui::TFiler* filer) {
  // Both alternative forms of a wide string property are read and dropped, never written.
  auto drop = [](ui::TReader* reader) { reader->ReadString(); };
  filer->DefineProperty(prop_->Name + "W", drop, nullptr, false);
  filer->DefineProperty(prop_->Name + "_UTF7", drop, nullptr, false);
}

bool TVelWideCharPropertyFiler::HasData(ui::TFiler* filer) const {
  const ui::TPropInfo& p = *prop_;
  // A property without ordinal access, or one not stored, is never written.
  if (!p.GetOrd || !p.SetOrd || !p.IsStored(instance_)) return false;
  const int64_t value = p.GetOrd(instance_);
  if (filer->Ancestor) {
    const ui::TPropInfo* same = filer->Ancestor->ClassType()->FindProp(p.Name);
    // A value equal to the same property's value on the ancestor is not written.
    if (same && same->Kind == p.Kind && same->GetOrd && same->GetOrd(filer->Ancestor) == value) return false;
  }
  // The library's filers carry no root ancestor, so the declared default is the default.
  if (filer->Is<ui::TWriter>() && p.HasDefault && value == p.Default) return false;
  return true;
}

void TVelWideCharPropertyFiler::DefineProperties(ui::TFiler* filer) {
  ui::TPersistent* instance = instance_;
  const ui::TPropInfo* prop = prop_;
  filer->DefineProperty(
      prop->Name + "W",
      [instance, prop](ui::TReader* reader) {
        std::wstring text;
        // Both 8-bit and wide strings are accepted; any other kind of value fails the read.
        switch (reader->NextValue()) {
          case ui::vaString:
            text = AnsiToWide(reader->ReadString());
            break;
          case ui::vaWString:
            text = reader->ReadWideString();
            break;
          default:
            throw ui::EReadError(ui::SInvalidPropertyValue);
        }
        if (text.size() > 1) throw ui::EReadError(ui::SInvalidPropertyValue);
        // An empty text stores zero; one character stores its code; longer text has already been
        // refused.
        if (prop->SetOrd) prop->SetOrd(instance, text.empty() ? 0 : static_cast<uint16_t>(text[0]));
      },
      [instance, prop](ui::TWriter* writer) {
        // The character is written as a one-character wide string, which the reader above reads
        // back.
        writer->WriteWideString(std::wstring(1, static_cast<wchar_t>(prop->GetOrd(instance))));
      },
      HasData(filer));
  filer->DefineProperty(
      prop->Name + "_UTF7",
      [instance, prop](ui::TReader* reader) {
        // The UTF-7 form is read and applied but never written.
        const std::wstring text = Utf7ToWide(reader->ReadString());
        if (prop->SetOrd) prop->SetOrd(instance, text.empty() ? 0 : static_cast<uint16_t>(text[0]));
      },
      nullptr, false);
}

void DefineWidePropertyFilers(ui::TFiler* filer, ui::TPersistent* instance) {
  for (const ui::TPropInfo* p : instance->ClassType()->AllProps()) {
    // Each wide string or wide character property gets its extra form-file entries; properties of
    // other kinds are skipped.
    if (p->Kind == ui::TTypeKind::WString)
      TVelWideStringPropertyFiler(instance, p).DefineProperties(filer);
    else if (p->Kind == ui::TTypeKind::WChar)
      TVelWideCharPropertyFiler(instance, p).DefineProperties(filer);
  }
}
