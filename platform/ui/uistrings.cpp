/*
 * Builds every TStrings operation, namely editing, search, name=value pairs, line and delimited
 * text, streams, files and filer data, on a few virtual primitives such as Get, GetCount, Insert,
 * Delete, GetObject, PutObject and Clear. TStringList supplies them over a vector of string and
 * object pairs. Multi-step operations open a BeginUpdate bracket and run EndUpdate both on success
 * and before rethrowing, so the update count stays balanced. TStringList reports each change
 * through Changing and Changed, which call their handlers only while UpdateCount() is zero; when
 * sorted, it keeps its items in CompareStrings order so that Find can binary-search.
 */
#include "uistrings.h"

#include <algorithm>
#include <cstring>

#include "uifiler.h"

namespace ui {

UI_IMPLEMENT_CLASS(TStrings, TPersistent, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TStringList, TStrings, DefaultFactory<TStringList>, nullptr, nullptr, nullptr)

// ---- TStrings ----

void TStrings::Error(const char* fmt, int index) const { throw EStringListError(Format(fmt, index)); }

// The base keeps no objects: GetObject gives null and PutObject drops its argument, so AddObject
// and InsertObject keep only the strings.
TObject* TStrings::GetObject(int) const { return nullptr; }

// The object is fetched before the delete and inserted again with the new string.
void TStrings::Put(int index, const std::string& s) {
  TObject* obj = GetObject(index);
  Delete(index);
  InsertObject(index, s, obj);
}

void TStrings::PutObject(int, TObject*) {}

int TStrings::Add(const std::string& s) {
  int i = GetCount();
  Insert(i, s);
  return i;
}

int TStrings::AddObject(const std::string& s, TObject* obj) {
  int i = Add(s);
  PutObject(i, obj);
  return i;
}

void TStrings::InsertObject(int index, const std::string& s, TObject* obj) {
  Insert(index, s);
  PutObject(index, obj);
}

// Matches by SameText and returns the first hit.
int TStrings::IndexOf(const std::string& s) const {
  for (int i = 0; i < GetCount(); ++i)
    if (SameText(Get(i), s)) return i;
  return -1;
}

int TStrings::IndexOfObject(TObject* obj) const {
  for (int i = 0; i < GetCount(); ++i)
    if (GetObject(i) == obj) return i;
  return -1;
}

// Both strings and objects are read before any write, so the second Put does not see the first
// one's result.
void TStrings::Exchange(int a, int b) {
  BeginUpdate();
  try {
    std::string sa = Get(a), sb = Get(b);
    TObject *oa = GetObject(a), *ob = GetObject(b);
    Put(a, sb);
    PutObject(a, ob);
    Put(b, sa);
    PutObject(b, oa);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// The target index is taken in the list after removal: Move(0, 2) on [a, b, c] deletes a, giving
// [b, c], then inserts at 2, giving [b, c, a].
void TStrings::Move(int from, int to) {
  if (from == to) return;
  BeginUpdate();
  try {
    std::string s = Get(from);
    TObject* o = GetObject(from);
    Delete(from);
    InsertObject(to, s, o);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrings::AddStrings(TStrings* other) {
  // The strings present now: `other` may be this list, which the additions lengthen.
  const int count = other->GetCount();
  BeginUpdate();
  try {
    for (int i = 0; i < count; ++i) AddObject(other->Get(i), other->GetObject(i));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::string TStrings::Names(int index) const {
  std::string s = Get(index);
  size_t p = s.find(NameValueSeparator);
  // The name ends at the first separator, so with '=' the line "k=a=b" has the name "k" and the
  // value "a=b"; a line without a separator has neither.
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStrings::ValueFromIndex(int index) const {
  std::string s = Get(index);
  size_t p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

int TStrings::IndexOfName(const std::string& name) const {
  for (int i = 0; i < GetCount(); ++i) {
    std::string s = Get(i);
    size_t p = s.find(NameValueSeparator);
    if (p != std::string::npos && SameText(s.substr(0, p), name)) return i;
  }
  return -1;
}

std::string TStrings::Values(const std::string& name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStrings::SetValue(const std::string& name, const std::string& value) {
  int i = IndexOfName(name);
  // An empty value removes the pair; otherwise the line is replaced in place, or appended when the
  // name is absent.
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::string line = name + NameValueSeparator + value;
  if (i < 0)
    Add(line);
  else
    Put(i, line);
}

// Every string, the last one included, is followed by CR LF; an empty list gives "".
std::string TStrings::GetTextStr() const {
  std::string out;
  for (int i = 0; i < GetCount(); ++i) {
    out += Get(i);
    out += "\r\n";
  }
  return out;
}

void TStrings::SetTextStr(const std::string& s) {
  BeginUpdate();
  try {
    Clear();
    size_t i = 0;
    while (i < s.size()) {
      size_t j = i;
      while (j < s.size() && s[j] != '\r' && s[j] != '\n') ++j;
      Add(s.substr(i, j - i));
      if (j < s.size() && s[j] == '\r') ++j;
      if (j < s.size() && s[j] == '\n') ++j;
      i = j;
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::string TStrings::DelimitedText() const {
  std::string out;
  for (int i = 0; i < GetCount(); ++i) {
    std::string s = Get(i);
    // An empty item is quoted only among several: {""} gives "", while {"", "x"} with ',' and '"'
    // gives "",x.
    bool quote = s.empty() && GetCount() > 1;
    for (char c : s)
      if (static_cast<unsigned char>(c) <= ' ' || c == Delimiter || c == QuoteChar) quote = true;
    if (i) out += Delimiter;
    if (!quote) {
      out += s;
      continue;
    }
    out += QuoteChar;
    for (char c : s) {
      if (c == QuoteChar) out += QuoteChar;
      out += c;
    }
    out += QuoteChar;
  }
  return out;
}

void TStrings::SetDelimitedText(const std::string& s) {
  BeginUpdate();
  try {
    Clear();
    size_t i = 0;
    auto skipSpace = [&] {
      while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ' && s[i] != 0) ++i;
    };
    skipSpace();
    while (i < s.size()) {
      std::string item;
      if (s[i] == QuoteChar) {
        ++i;
        while (i < s.size()) {
          if (s[i] == QuoteChar) {
            // Inside quotes a doubled quote stands for one quote, and the first single quote ends
            // the item.
            if (i + 1 < s.size() && s[i + 1] == QuoteChar) {
              item += QuoteChar;
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          item += s[i++];
        }
      } else {
        while (i < s.size() && static_cast<unsigned char>(s[i]) > ' ' && s[i] != Delimiter) item += s[i++];
      }
      // An unquoted item stops at a space as well as at the delimiter, so "a b" gives two items.
      Add(item);
      skipSpace();
      if (i < s.size() && s[i] == Delimiter) {
        ++i;
        skipSpace();
        // A delimiter at the end adds an empty item: a, "b c", gives a, b c and "".
        if (i >= s.size()) Add(std::string());
      }
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::string TStrings::CommaText() const {
  // The const_cast changes the separators for one call and restores them before returning.
  TStrings* self = const_cast<TStrings*>(this);
  char d = Delimiter, q = QuoteChar;
  self->Delimiter = ',';
  self->QuoteChar = '"';
  std::string s = DelimitedText();
  self->Delimiter = d;
  self->QuoteChar = q;
  return s;
}

void TStrings::SetCommaText(const std::string& s) {
  char d = Delimiter, q = QuoteChar;
  Delimiter = ',';
  QuoteChar = '"';
  try {
    SetDelimitedText(s);
  } catch (...) {
    // The caller's separators come back both after failure and after success.
    Delimiter = d;
    QuoteChar = q;
    throw;
  }
  Delimiter = d;
  QuoteChar = q;
}

bool TStrings::Equals(const TStrings* other) const {
  if (!other || other->GetCount() != GetCount()) return false;
  // Compares only strings, byte for byte and in order, ignoring objects and SameText.
  for (int i = 0; i < GetCount(); ++i)
    if (Get(i) != other->Get(i)) return false;
  return true;
}

void TStrings::BeginUpdate() {
  // Only the outermost BeginUpdate calls SetUpdateState(true).
  if (updateCount_++ > 0) return;
  // A descendant whose update state raises (a list that notifies another) opens no bracket.
  try {
    SetUpdateState(true);
  } catch (...) {
    --updateCount_;
    throw;
  }
}

void TStrings::EndUpdate() {
  // An unmatched EndUpdate does nothing; SetUpdateState(false) runs only once the count has fallen
  // back to zero.
  if (updateCount_ > 0 && --updateCount_ == 0) SetUpdateState(false);
}

void TStrings::LoadFromStream(TStream* s) {
  // Reads from the current position to the end. The limit matches ReadBuffer's 32-bit count, and a
  // negative remainder is rejected too.
  int64_t size = s->GetSize() - s->GetPosition();
  if (size < 0 || size > 0x7FFFFFFF) throw EReadError(SReadError);
  std::string text(static_cast<size_t>(size), '\0');
  if (size) s->ReadBuffer(&text[0], static_cast<int32_t>(size));
  SetTextStr(text);
}

void TStrings::SaveToStream(TStream* s) {
  std::string text = GetTextStr();
  s->WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
}

void TStrings::LoadFromFile(const std::string& fileName) {
  TFileStream f(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&f);
}

void TStrings::SaveToFile(const std::string& fileName) {
  TFileStream f(fileName, fmCreate);
  SaveToStream(&f);
}

void TStrings::Assign(TPersistent* source) {
  // A TStrings source also passes its three separators; any other source goes to
  // TPersistent::Assign.
  if (source == this) return;  // a copy of itself changes nothing
  if (auto* src = As<TStrings>(source)) {
    BeginUpdate();
    try {
      Clear();
      Delimiter = src->Delimiter;
      QuoteChar = src->QuoteChar;
      NameValueSeparator = src->NameValueSeparator;
      AddStrings(src);
    } catch (...) {
      EndUpdate();
      throw;
    }
    EndUpdate();
    return;
  }
  TPersistent::Assign(source);
}

void TStrings::DefineProperties(TFiler* filer) {
  bool hasData;
  // Against an ancestor, strings are written only when they differ from it; without one, only when
  // there are any.
  if (auto* anc = As<TStrings>(filer->Ancestor))
    hasData = !Equals(anc);
  else
    hasData = GetCount() > 0;
  filer->DefineProperty(
      "Strings",
      [this](TReader* r) {
        r->ReadListBegin();
        BeginUpdate();
        try {
          // Reading replaces the list's contents, inside one update bracket.
          Clear();
          while (!r->EndOfList()) Add(r->ReadString());
        } catch (...) {
          EndUpdate();
          throw;
        }
        EndUpdate();
        r->ReadListEnd();
      },
      [this](TWriter* w) {
        w->WriteListBegin();
        for (int i = 0; i < GetCount(); ++i) w->WriteString(Get(i));
        w->WriteListEnd();
      },
      hasData);
}

// ---- TStringList ----

TStringList::~TStringList() {
  OnChange = nullptr;
  OnChanging = nullptr;
  // With OwnsObjects the list deletes every object it holds.
  if (OwnsObjects)
    for (auto& it : items_) delete it.obj;
}

void TStringList::Check(int i) const {
  // Valid indexes run from 0 to Count - 1; Error raises EStringListError with the index.
  if (i < 0 || i >= GetCount()) Error(SListIndexError, i);
}

void TStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(this);
}

void TStringList::Changed() {
  if (UpdateCount() == 0 && OnChange) OnChange(this);
}

// The start of an update bracket is reported as Changing and its end as Changed.
void TStringList::SetUpdateState(bool updating) {
  if (updating)
    Changing();
  else
    Changed();
}

std::string TStringList::Get(int index) const {
  Check(index);
  return items_[static_cast<size_t>(index)].s;
}

TObject* TStringList::GetObject(int index) const {
  Check(index);
  return items_[static_cast<size_t>(index)].obj;
}

void TStringList::Put(int index, const std::string& s) {
  // A sorted list refuses Put and Insert, since a string placed by index could break its order.
  if (sorted_) Error(SSortedListError, 0);
  Check(index);
  Changing();
  items_[static_cast<size_t>(index)].s = s;
  Changed();
}

void TStringList::PutObject(int index, TObject* obj) {
  Check(index);
  Changing();
  items_[static_cast<size_t>(index)].obj = obj;
  Changed();
}

// Every insertion passes through here without a bounds check; Insert checks first, and AddObject
// computes the index itself.
void TStringList::InsertItem(int index, const std::string& s, TObject* obj) {
  Changing();
  items_.insert(items_.begin() + index, Item{s, obj});
  Changed();
}

void TStringList::Insert(int index, const std::string& s) {
  if (sorted_) Error(SSortedListError, 0);
  // An index equal to the count is allowed and appends.
  if (index < 0 || index > GetCount()) Error(SListIndexError, index);
  InsertItem(index, s, nullptr);
}

int TStringList::Add(const std::string& s) { return AddObject(s, nullptr); }

int TStringList::AddObject(const std::string& s, TObject* obj) {
  int index = GetCount();
  // Sorted: Find gives the insertion point, so Add("b") on [a, c] inserts at 1. A duplicate
  // returns the existing index under dupIgnore, raises under dupError, and is inserted otherwise.
  // Unsorted, the string is appended without any duplicate check.
  if (sorted_ && Find(s, index)) {
    if (Duplicates == dupIgnore) return index;
    if (Duplicates == dupError) throw EStringListError(SDuplicateString);
  }
  InsertItem(index, s, obj);
  return index;
}

void TStringList::Delete(int index) {
  Check(index);
  Changing();
  TObject* obj = items_[static_cast<size_t>(index)].obj;
  // The item is erased before its owned object is deleted.
  items_.erase(items_.begin() + index);
  if (OwnsObjects) delete obj;
  Changed();
}

void TStringList::Clear() {
  // Clearing an empty list sends no notifications.
  if (items_.empty()) return;
  Changing();
  std::vector<Item> old;
  // The swap empties items_ before any owned object is deleted.
  old.swap(items_);
  if (OwnsObjects)
    for (auto& it : old) delete it.obj;
  Changed();
}

void TStringList::Exchange(int a, int b) {
  Check(a);
  Check(b);
  Changing();
  // Swaps whole items, string and object, without going through Put, so it also works on a sorted
  // list.
  std::swap(items_[static_cast<size_t>(a)], items_[static_cast<size_t>(b)]);
  Changed();
}

int TStringList::CompareStrings(const std::string& a, const std::string& b) const {
  // The user's locale order, as the system sorts text.
  int r = CompareStringA(LOCALE_USER_DEFAULT, caseSensitive_ ? 0 : NORM_IGNORECASE, a.data(),
                         static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()));
  // CompareStringA returns CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN; subtracting CSTR_EQUAL
  // maps them to -1, 0 and 1.
  return r - CSTR_EQUAL;
}

int TStringList::IndexOf(const std::string& s) const {
  // Unsorted lists are searched linearly with CompareStrings, so case follows caseSensitive_.
  if (!sorted_) {
    for (int i = 0; i < GetCount(); ++i)
      if (CompareStrings(items_[static_cast<size_t>(i)].s, s) == 0) return i;
    return -1;
  }
  int i;
  return Find(s, i) ? i : -1;
}

bool TStringList::Find(const std::string& s, int& index) const {
  // A binary search that requires the items to be in CompareStrings order; index receives the
  // match or the insertion point.
  int lo = 0, hi = GetCount() - 1;
  bool found = false;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = CompareStrings(items_[static_cast<size_t>(mid)].s, s);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        // Other policies stop at the first match met; dupAccept goes on to the leftmost one. In
        // [a, b, b, b, c], searching b first hits 2; dupAccept continues to give 1.
        if (Duplicates != dupAccept) lo = mid;
      }
    }
  }
  index = lo;
  return found;
}

void TStringList::CustomSort(const std::function<int(TStringList*, int, int)>& compare) {
  // Fewer than two items: nothing moves and no notifications are sent.
  if (GetCount() < 2) return;
  Changing();
  // Sort a permutation through the caller's index-based comparison, then apply it.
  std::vector<int> order(items_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  // The comparison receives indexes into the unchanged items_, which is swapped only after the
  // sort; the stable sort keeps equal items in their order.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return compare(this, a, b) < 0; });
  std::vector<Item> sorted;
  sorted.reserve(items_.size());
  for (int i : order) sorted.push_back(items_[static_cast<size_t>(i)]);
  items_.swap(sorted);
  Changed();
}

void TStringList::Sort() {
  CustomSort([](TStringList* l, int a, int b) {
    return l->CompareStrings(l->items_[static_cast<size_t>(a)].s, l->items_[static_cast<size_t>(b)].s);
  });
}

void TStringList::SetSorted(bool on) {
  if (on == sorted_) return;
  // Turning sorting on sorts first; turning it off keeps the current order.
  if (on) Sort();
  sorted_ = on;
}

void TStringList::SetCaseSensitive(bool on) {
  if (on == caseSensitive_) return;
  // The flag changes first, so the re-sort uses the new comparison.
  caseSensitive_ = on;
  if (sorted_) Sort();
}

}  // namespace ui
