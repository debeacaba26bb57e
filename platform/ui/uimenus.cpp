/*
 * Builds native Win32 menus from a tree of TMenuItem objects rooted in a TMenu, and sends the menu
 * messages that come back to the items they concern. Each item holds its children, a parent
 * pointer and, once built, its own HMENU. Every change goes through MenuChanged, which either
 * refills the native menu that shows the item (assigning automatic hot keys and appending the
 * visible entries) or rewrites that one entry in place. A main menu can merge another main menu's
 * root, whose items take the place of the host's items of the same group index. Popup menus join a
 * popup list whose window receives command, popup, select and owner-draw messages and offers each
 * one to its menus through DispatchMenuMessage. Items linked to actions take caption, state and
 * shortcut from them through TMenuActionLink, and the shortcut helpers convert between key plus
 * shift state, packed shortcut numbers and text.
 */
#include "uimenus.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>

#include "uicontrols.h"
#include "uifiler.h"
#include "uiforms.h"
#include "uiimglist.h"
#include "uisysutils.h"

namespace ui {

// The modifier prefixes that ShortCutToText writes and TextToShortCut strips, always in Shift,
// Ctrl, Alt order when written.
const char* const SmkcShift = "Shift+";
const char* const SmkcCtrl = "Ctrl+";
const char* const SmkcAlt = "Alt+";

namespace {
// Wraps a const test member of T as the property's Stored callback; the object is cast to T
// without a check, so it belongs only in a property list of T or of a class derived from it.
template <class T>
TPropInfo Stored(TPropInfo p, bool (T::*test)() const) {
  p.Stored = [test](TObject* o) { return (static_cast<T*>(o)->*test)(); };
  return p;
}
}  // namespace

// Caption and Hint are written only when their Stored tests pass, that is when no action link
// supplies them; AutoHotkeys here has a third name, maParent, which the menu's own list lacks.
static std::vector<TPropInfo> MenuItemProps() {
  using T = TMenuItem;
  return {Stored(prop::Str("Caption", &T::GetCaption, &T::SetCaption), &T::IsCaptionStored),
          prop::Bool("Checked", &T::GetChecked, &T::SetChecked, false),
          prop::Bool("Enabled", &T::GetEnabled, &T::SetEnabled, true),
          prop::Bool("Visible", &T::GetVisible, &T::SetVisible, true),
          prop::Bool("Default", &T::GetDefault, &T::SetDefault, false),
          prop::Bool("RadioItem", &T::GetRadioItem, &T::SetRadioItem, false),
          prop::Int("GroupIndex", &T::GetGroupIndex, &T::SetGroupIndex, true, 0),
          prop::Int("ShortCut", &T::GetShortCut, &T::SetShortCut, true, 0),
          Stored(prop::Str("Hint", &T::GetHint, &T::SetHint), &T::IsHintStored),
          prop::Int("ImageIndex", &T::GetImageIndex, &T::SetImageIndex, true, -1),
          prop::Enum("AutoHotkeys", &T::GetAutoHotkeys, &T::SetAutoHotkeys, {"maAutomatic", "maManual", "maParent"}, true,
                     maiParent),
          prop::Object<T, TBasicAction>("Action", &T::GetAction, &T::SetAction),
          prop::Event("OnClick", &T::OnClick),
          prop::Event("OnDrawItem", &T::OnDrawItem),
          prop::Event("OnAdvancedDrawItem", &T::OnAdvancedDrawItem),
          prop::Event("OnMeasureItem", &T::OnMeasureItem)};
}
// The menu's AutoHotkeys takes only the two names maAutomatic and maManual, since a menu has no
// parent to defer to.
static std::vector<TPropInfo> MenuProps() {
  using T = TMenu;
  return {prop::Bool("OwnerDraw", &T::GetOwnerDraw, &T::SetOwnerDraw, false),
          prop::Object<T, TCustomImageList>("Images", &T::GetImages, &T::SetImages),
          prop::Enum("AutoHotkeys", &T::GetAutoHotkeys, &T::SetAutoHotkeys, {"maAutomatic", "maManual"}, true,
                     maAutomatic)};
}
static std::vector<TPropInfo> PopupMenuProps() {
  using T = TPopupMenu;
  return {prop::Enum("Alignment", &T::GetAlignment, &T::SetAlignment, {"paLeft", "paRight", "paCenter"}, true, paLeft),
          prop::Bool("AutoPopup", &T::GetAutoPopup, &T::SetAutoPopup, true), prop::Event("OnPopup", &T::OnPopup)};
}

UI_IMPLEMENT_CLASS(TMenuItem, TComponent, DefaultFactory<TMenuItem>, MenuItemProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TMenu, TComponent, nullptr, MenuProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TMainMenu, TMenu, DefaultFactory<TMainMenu>, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TPopupMenu, TMenu, DefaultFactory<TPopupMenu>, PopupMenuProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TPopupList, TObject, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TMenuActionLink, TActionLink, DefaultFactory<TMenuActionLink>, nullptr, nullptr, nullptr)

namespace {
TPopupList* ownPopupList = nullptr;

// Every popup list alive: a menu may have joined one that is no longer the one in place.
std::vector<TPopupList*>& AllPopupLists() {
  // Allocated with new and never freed, so the registry outlives every static destructor and a
  // TPopupList destroyed late can still erase itself from it.
  static std::vector<TPopupList*>* lists = new std::vector<TPopupList*>;
  return *lists;
}

// Runs at static initialization: registers the three streamable menu classes and creates the popup
// list that new popup menus join first.
struct Registered {
  Registered() {
    RegisterClasses({&TMainMenu::StaticClassInfo, &TMenuItem::StaticClassInfo, &TPopupMenu::StaticClassInfo});
    ownPopupList = new TPopupList();
    PopupList = ownPopupList;
  }
  // The list lives until the process ends: its window may still see messages while statics go away.
} registered;

// Command identifiers are 16-bit in WM_COMMAND; 0 is never used.
UINT NextCommand() {
  // Identifiers run 1, 2, … 0xFFFE and wrap: after 0xFFFE, 0xFFFE % 0xFFFE + 1 gives 1, so neither
  // 0 nor 0xFFFF is ever handed out.
  static UINT next = 0;
  next = next % 0xFFFE + 1;
  return next;
}
}  // namespace

// The list that a newly created popup menu joins and whose window Popup uses; it may be replaced,
// which is why a dying popup menu leaves every list and not only this one.
TPopupList* PopupList = nullptr;

// ---- shortcuts ----

int ShortCut(WORD key, int shift) {
  // The key must fit in the low byte, since the modifier bits sit above it; a larger key gives 0,
  // meaning no shortcut. Example: 'S' (0x53) with ssCtrl gives 0x53 | scCtrl.
  if (key & 0xFF00) return 0;
  int s = key;
  if (shift & ssShift) s |= scShift;
  if (shift & ssCtrl) s |= scCtrl;
  if (shift & ssAlt) s |= scAlt;
  return s;
}

// The reverse of ShortCut: the low byte becomes the key and the three modifier bits become ss
// flags; any other bits are dropped.
void ShortCutToKey(int shortCut, WORD& key, int& shift) {
  key = static_cast<WORD>(shortCut & 0xFF);
  shift = 0;
  if (shortCut & scShift) shift |= ssShift;
  if (shortCut & scCtrl) shift |= ssCtrl;
  if (shortCut & scAlt) shift |= ssAlt;
}

// Looked up in order: the fixed table, then digits and capital letters as themselves (their
// virtual-key codes equal their characters), then F1 to F24, then the keyboard layout's name.
// Example: VK_F5 gives 5 from key - VK_F1 + 1, so "F5".
std::string ShortCutKeyName(WORD key) {
  static const struct {
    WORD key;
    const char* name;
  } kNames[] = {{VK_BACK, "BkSp"}, {VK_TAB, "Tab"},    {VK_RETURN, "Enter"}, {VK_ESCAPE, "Esc"},  {VK_SPACE, "Space"},
                {VK_PRIOR, "PgUp"}, {VK_NEXT, "PgDn"}, {VK_END, "End"},      {VK_HOME, "Home"},   {VK_LEFT, "Left"},
                {VK_UP, "Up"},      {VK_RIGHT, "Right"}, {VK_DOWN, "Down"},  {VK_INSERT, "Ins"},  {VK_DELETE, "Del"}};
  for (auto& n : kNames)
    if (n.key == key) return n.name;
  if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z')) return std::string(1, static_cast<char>(key));
  if (key >= VK_F1 && key <= VK_F24) return "F" + std::to_string(key - VK_F1 + 1);
  // Any other key: the keyboard's own name for its scan code.
  LONG scan = static_cast<LONG>(MapVirtualKeyA(key, 0)) << 16;
  if (scan == 0) return std::string();
  char name[256] = {};
  int n = GetKeyNameTextA(scan, name, sizeof name);
  // GetKeyNameTextA returns the count of characters copied, 0 on failure, which gives an empty
  // name.
  return n > 0 ? std::string(name, static_cast<size_t>(n)) : std::string();
}

// Empty when the key byte is 0 or the key has no name; otherwise the prefixes in Shift, Ctrl, Alt
// order and then the name, so 'S' with scCtrl | scShift gives "Shift+Ctrl+S".
std::string ShortCutToText(int shortCut) {
  std::string name = ShortCutKeyName(static_cast<WORD>(shortCut & 0xFF));
  if (name.empty() || (shortCut & 0xFF) == 0) return std::string();
  std::string s;
  if (shortCut & scShift) s += SmkcShift;
  if (shortCut & scCtrl) s += SmkcCtrl;
  if (shortCut & scAlt) s += SmkcAlt;
  return s + name;
}

// Reads text case-insensitively through SameText. Prefixes may come in any order and repeat, since
// the loop strips until none matches, but a prefix is stripped only when something follows it.
// Example: "ctrl+shift+del" leaves "del", which matches the table's "Del", giving VK_DELETE |
// scCtrl | scShift; text naming no key gives 0.
int TextToShortCut(const std::string& text) {
  std::string rest = text;
  int shift = 0;
  auto strip = [&](const char* prefix, int bit) {
    size_t n = std::strlen(prefix);
    if (rest.size() > n && SameText(rest.substr(0, n), prefix)) {
      rest.erase(0, n);
      shift |= bit;
      return true;
    }
    return false;
  };
  while (strip(SmkcShift, scShift) || strip(SmkcCtrl, scCtrl) || strip(SmkcAlt, scAlt)) {
  }
  if (rest.empty()) return 0;
  // Each key code from 1 to 255 is named through ShortCutKeyName, asking the keyboard layout for
  // keys outside the table, and the lowest code whose name matches wins.
  for (int key = 1; key < 256; ++key)
    if (SameText(ShortCutKeyName(static_cast<WORD>(key)), rest)) return key | shift;
  return 0;
}

// ---- hot keys ----

char GetHotkey(const std::string& caption) {
  // Returns the upper-cased character after the first single '&'; a doubled "&&" is a literal
  // ampersand and both are skipped, and a trailing '&' is never read since the loop stops one
  // short. Example: "Save &As" gives 'A', "R&&D" gives 0.
  for (size_t i = 0; i + 1 < caption.size(); ++i) {
    if (caption[i] != '&') continue;
    if (caption[i + 1] == '&') {
      ++i;
      continue;
    }
    return static_cast<char>(std::toupper(static_cast<unsigned char>(caption[i + 1])));
  }
  return 0;
}

// True only when c becomes exactly one byte of the ANSI code page with no default character put
// in; ASCII passes straight through, and values above 0xFFFF fail before any conversion because of
// the short-circuit.
bool CharToAnsiByte(unsigned c, char& byte) {
  if (c < 0x80) {
    byte = static_cast<char>(c);
    return true;
  }
  const wchar_t wide = static_cast<wchar_t>(c);
  BOOL lossy = FALSE;
  return c <= 0xFFFF && WideCharToMultiByte(CP_ACP, 0, &wide, 1, &byte, 1, nullptr, &lossy) == 1 && !lossy;
}

// Removes hot-key markers: "&x" becomes "x", "&&" becomes "&", a trailing "&" is dropped. Trace
// "R&&D": at the first '&' the next is '&', so "&" is added and i moves onto it; it is not added
// again, and 'D' follows, giving "R&D".
std::string StripHotkey(const std::string& caption) {
  std::string out;
  for (size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] == '&') {
      if (i + 1 < caption.size() && caption[i + 1] == '&') out += '&';
      ++i;
      if (i < caption.size() && caption[i] != '&') out += caption[i];
      continue;
    }
    out += caption[i];
  }
  return out;
}

// ---- TMenuItem ----

TMenuItem::TMenuItem() : command_(NextCommand()) {}

// Cuts every link into this item before destruction: merge partners (the host rebuilds so the
// merged entries vanish), the parent and the children. Destroying is called first, and Delete
// skips its MenuChanged while csDestroying is set.
void TMenuItem::BeforeDestruction() {
  Destroying();
  if (mergedWith_) {
    mergedWith_->merged_ = nullptr;
    mergedWith_->MenuChanged(true);
    mergedWith_ = nullptr;
  }
  if (merged_) merged_->mergedWith_ = nullptr;
  merged_ = nullptr;
  // Remove goes through the parent's Delete, so the parent's native menu drops this entry unless
  // the parent is itself being destroyed.
  if (parent_) parent_->Remove(this);
  while (!items_.empty()) {
    TMenuItem* i = items_.back();
    items_.pop_back();
    // The child's parent pointer is cleared before it is freed, so its own teardown does not look
    // for itself in this list.
    i->parent_ = nullptr;
    // Items owned by a form are freed by it; only unowned children go with their parent.
    if (!i->Owner()) i->Free();
  }
  TComponent::BeforeDestruction();
}

// Clears any links still left, so no parent, child or merge partner keeps this item's address. A
// root's handle is left alone: TMenu's destructor takes it out of the root and destroys it itself.
TMenuItem::~TMenuItem() {
  if (parent_) {
    auto& v = parent_->items_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  for (TMenuItem* i : items_) i->parent_ = nullptr;
  if (mergedWith_) mergedWith_->merged_ = nullptr;
  if (merged_) merged_->mergedWith_ = nullptr;
  delete actionLink_;
  if (handle_ && !menu_) DestroyMenu(handle_);
}

TMenuItem* TMenuItem::Items(int i) const {
  // An index outside 0 to Count() - 1 throws EListError naming the index.
  if (i < 0 || i >= Count()) throw EListError(Format(SListIndexError, i));
  return items_[static_cast<size_t>(i)];
}

// An item has one parent at a time, and index may equal Count() to append. The parent's
// MenuChanged(true) refills its native menu so the new entry shows.
void TMenuItem::Insert(int index, TMenuItem* item) {
  if (item->parent_) throw EInvalidOperation("Menu item is already inserted");
  if (index < 0 || index > Count()) throw EListError(Format(SListIndexError, index));
  items_.insert(items_.begin() + index, item);
  item->parent_ = this;
  MenuChanged(true);
}

void TMenuItem::Add(TMenuItem* item) { Insert(Count(), item); }

// Only unlinks the item; freeing it is left to the caller, as Clear and BeforeDestruction do.
void TMenuItem::Delete(int index) {
  TMenuItem* item = Items(index);
  items_.erase(items_.begin() + index);
  item->parent_ = nullptr;
  if (!InState(csDestroying)) MenuChanged(true);
}

void TMenuItem::Remove(TMenuItem* item) {
  int i = IndexOf(item);
  if (i >= 0) Delete(i);
}

int TMenuItem::IndexOf(TMenuItem* item) const {
  auto it = std::find(items_.begin(), items_.end(), item);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

// Unlike BeforeDestruction, frees every child whether or not it has an owner; working from the
// back means each Delete removes the last element.
void TMenuItem::Clear() {
  while (!items_.empty()) {
    TMenuItem* i = items_.back();
    Delete(Count() - 1);
    i->Free();
  }
}

// Only a root carries menu_, so an item in a subtree not attached to any menu gives nullptr.
TMenu* TMenuItem::GetParentMenu() const {
  const TMenuItem* i = this;
  while (i->parent_) i = i->parent_;
  return i->menu_;
}

// True only for direct children of a main menu's root, the entries on the menu bar.
bool TMenuItem::IsTopLevel() const { return parent_ && parent_->menu_ && parent_->menu_->Is<TMainMenu>(); }

// Does nothing while this item or its menu is loading or being destroyed; TMenu::Loaded rebuilds
// once loading ends. rebuild picks between refilling the native menu that shows this item and
// rewriting only its entry; the menu is told either way.
void TMenuItem::MenuChanged(bool rebuild) {
  if (InState(csLoading | csDestroying)) return;
  TMenu* m = GetParentMenu();
  if (m && m->InState(csLoading | csDestroying)) return;
  if (rebuild) {
    // The parent's native menu shows this item: it is built again (a root rebuilds its own).
    TMenuItem* target = parent_ ? parent_ : this;
    // A merged root's entries appear in the host's native menu, so the host is refilled; with no
    // handle yet nothing native exists, and GetHandle builds it later.
    if (target->mergedWith_) target = target->mergedWith_;
    if (target->handle_) target->RebuildHandle();
  } else {
    UpdateNativeItem();
  }
  if (m) m->Changed(this, rebuild);
}

// Each setter returns at once when the value is unchanged. The last argument picks the rebuild:
// Visible and AutoHotkeys change which entries exist or their captions, the others change only one
// entry's flags or text.
#define MENU_SETTER(Name, field, T, rebuild) \
  void TMenuItem::Set##Name(T v) {           \
    if (field == v) return;                  \
    field = v;                               \
    MenuChanged(rebuild);                    \
  }
MENU_SETTER(Checked, checked_, bool, false)
MENU_SETTER(Enabled, enabled_, bool, false)
MENU_SETTER(Visible, visible_, bool, true)
MENU_SETTER(Default, default_, bool, false)
MENU_SETTER(RadioItem, radioItem_, bool, false)
MENU_SETTER(ShortCut, shortCut_, int, false)
MENU_SETTER(ImageIndex, imageIndex_, int, false)
MENU_SETTER(AutoHotkeys, autoHotkeys_, TMenuItemAutoFlag, true)
#undef MENU_SETTER

void TMenuItem::SetHint(const std::string& h) { hint_ = h; }

// A line is shown as a separator entry, so switching between a line and text needs the entry
// rebuilt, not rewritten.
void TMenuItem::SetCaption(const std::string& s) {
  if (s == caption_) return;
  bool wasLine = IsLine();
  caption_ = s;
  // A line becomes a string (or back), or new hot keys may be due among the siblings: rebuild.
  MenuChanged(wasLine != IsLine() || (parent_ && parent_->IsAutoHotkeys()));
}

// Walks upward: the nearest item set to maiAutomatic or maiManual decides, maiParent defers to the
// parent, and at the root the menu's setting decides. An item detached from any menu with
// maiParent all the way up gives false.
bool TMenuItem::IsAutoHotkeys() const {
  for (const TMenuItem* i = this; i; i = i->parent_) {
    if (i->autoHotkeys_ == maiAutomatic) return true;
    if (i->autoHotkeys_ == maiManual) return false;
    if (i->menu_) return i->menu_->GetAutoHotkeys() == maAutomatic;
  }
  return false;
}

// The entries of this item's native menu, in the order they appear there; hidden items are left
// out, so positions in the native menu are indices into this list.
std::vector<TMenuItem*> TMenuItem::VisibleItems() const {
  std::vector<TMenuItem*> out;
  if (!merged_) {
    for (TMenuItem* i : items_)
      if (i->visible_) out.push_back(i);
    return out;
  }
  // Merged: the other menu's items replace ours of the same group; all go in group order.
  std::set<int> mergedGroups;
  for (TMenuItem* i : merged_->items_) mergedGroups.insert(i->groupIndex_);
  std::vector<TMenuItem*> all;
  for (TMenuItem* i : items_)
    if (!mergedGroups.count(i->groupIndex_)) all.push_back(i);
  for (TMenuItem* i : merged_->items_) {
    auto at = std::find_if(all.begin(), all.end(), [&](TMenuItem* o) { return o->groupIndex_ > i->groupIndex_; });
    all.insert(at, i);
  }
  for (TMenuItem* i : all)
    if (i->visible_) out.push_back(i);
  return out;
}

// Only visible siblings compete, and markers already present are reserved first. The '&' goes
// straight into caption_, not through SetCaption, so no MenuChanged runs and the marker stays in
// the stored caption. Example: "File" takes F on the first pass; "Format" finds F taken and no
// other word, so the second pass gives "F&ormat".
void TMenuItem::RethinkHotkeys() {
  if (!IsAutoHotkeys()) return;
  std::vector<TMenuItem*> items = VisibleItems();
  std::set<char> used;
  for (TMenuItem* i : items)
    if (char h = GetHotkey(i->caption_)) used.insert(h);
  for (TMenuItem* i : items) {
    if (i->IsLine() || i->caption_.empty() || GetHotkey(i->caption_)) continue;
    if (i->autoHotkeys_ == maiManual) continue;
    // The first letter of a word first, then any letter or digit not yet taken by a sibling.
    const std::string& c = i->caption_;
    size_t pick = std::string::npos;
    for (int pass = 0; pass < 2 && pick == std::string::npos; ++pass)
      for (size_t k = 0; k < c.size(); ++k) {
        unsigned char ch = static_cast<unsigned char>(c[k]);
        if (!std::isalnum(ch) || ch == '&') continue;
        // Pass 0 takes only characters at the start of the caption or after a space; pass 1 takes
        // any letter or digit.
        if (pass == 0 && k > 0 && c[k - 1] != ' ') continue;
        if (used.count(static_cast<char>(std::toupper(ch)))) continue;
        pick = k;
        break;
      }
    if (pick == std::string::npos) continue;
    used.insert(static_cast<char>(std::toupper(static_cast<unsigned char>(c[pick]))));
    i->caption_.insert(pick, 1, '&');
  }
}

// An existing native menu is emptied in place rather than replaced, so the parent entry that names
// this handle as its sub-menu still holds it; RemoveMenu detaches sub-menus without destroying
// them, so the children's handles are reused. Hot keys are assigned before the entries are
// appended, so the native text carries them.
void TMenuItem::RebuildHandle() {
  if (handle_) {
    while (GetMenuItemCount(handle_) > 0) RemoveMenu(handle_, 0, MF_BYPOSITION);
  } else {
    handle_ = menu_ ? menu_->CreateMenuHandle() : CreatePopupMenu();
    if (!handle_) RaiseLastOSError();
  }
  RethinkHotkeys();
  for (TMenuItem* i : VisibleItems()) i->AppendTo(handle_);
}

// The native menu is built on first request.
HMENU TMenuItem::GetHandle() {
  if (!handle_) RebuildHandle();
  return handle_;
}

// text is the caller's buffer because dwTypeData points into it, so it must live until the entry
// is inserted or set. dwItemData holds the item's address, which owner-draw messages bring back.
// An item with children or a merged menu refills its own sub-menu here, so building descends the
// whole tree: RebuildHandle, AppendTo, FillItemInfo, then the child's RebuildHandle.
void TMenuItem::FillItemInfo(MENUITEMINFOA& mi, std::string& text) {
  mi = MENUITEMINFOA{};
  mi.cbSize = sizeof mi;
  mi.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_DATA;
  mi.dwItemData = reinterpret_cast<ULONG_PTR>(this);
  TMenu* m = GetParentMenu();
  bool ownerDraw = m && m->IsOwnerDraw();
  if (IsLine()) {
    mi.fType = MFT_SEPARATOR | (ownerDraw ? MFT_OWNERDRAW : 0);
    return;
  }
  mi.fMask |= MIIM_STRING;
  text = caption_;
  // Sub-items show their shortcut after a tab; the menu bar's own items never do.
  if (shortCut_ && items_.empty() && !IsTopLevel()) text += "\t" + ShortCutToText(shortCut_);
  mi.dwTypeData = &text[0];
  mi.cch = static_cast<UINT>(text.size());
  mi.fType = (ownerDraw ? MFT_OWNERDRAW : 0) | (radioItem_ ? MFT_RADIOCHECK : 0);
  mi.fState = (checked_ ? MFS_CHECKED : 0) | (enabled_ ? 0 : MFS_GRAYED) | (default_ ? MFS_DEFAULT : 0);
  // The command identifier from NextCommand, which WM_COMMAND reports and FindCommand looks up.
  mi.wID = command_;
  if (!items_.empty() || merged_) {
    RebuildHandle();
    mi.hSubMenu = handle_;
  }
}

// Inserting at the current count places the entry last.
void TMenuItem::AppendTo(HMENU into) {
  MENUITEMINFOA mi;
  std::string text;
  FillItemInfo(mi, text);
  InsertMenuItemA(into, static_cast<UINT>(GetMenuItemCount(into)), TRUE, &mi);
}

// The entry's position is its index among the visible items of the parent, or of the host when the
// parent is merged. Nothing happens when that menu has no handle yet, the item is hidden, or a
// merge has replaced it.
void TMenuItem::UpdateNativeItem() {
  TMenuItem* p = parent_;
  if (p && p->mergedWith_) p = p->mergedWith_;
  if (!p || !p->handle_ || !visible_) return;
  std::vector<TMenuItem*> shown = p->VisibleItems();
  auto it = std::find(shown.begin(), shown.end(), this);
  if (it == shown.end()) return;
  MENUITEMINFOA mi;
  std::string text;
  FillItemInfo(mi, text);
  // FillItemInfo may have refilled this item's sub-menu, but in place with the same handle, so the
  // entry keeps it.
  mi.fMask &= ~static_cast<UINT>(MIIM_SUBMENU);  // the sub-menu stays
  SetMenuItemInfoA(p->handle_, static_cast<UINT>(it - shown.begin()), TRUE, &mi);
}

// A disabled item does nothing; an OnClick handler takes the place of the action, and at design
// time the action is not run.
void TMenuItem::Click() {
  if (!enabled_) return;
  if (OnClick)
    OnClick(this);
  else if (actionLink_ && !InState(csDesigning))
    actionLink_->Execute();
}

// Only leaves that are not a root can match, since an entry that opens a sub-menu sends no command
// and a root's identifier is in no menu. The search is depth first through children, then the
// merged menu.
TMenuItem* TMenuItem::FindCommand(UINT cmd) {
  if (command_ == cmd && items_.empty() && !menu_) return this;
  for (TMenuItem* i : items_)
    if (TMenuItem* f = i->FindCommand(cmd)) return f;
  if (merged_)
    if (TMenuItem* f = merged_->FindCommand(cmd)) return f;
  return nullptr;
}

// Matches the item whose own native menu is h; the root matches for the popup or bar itself.
TMenuItem* TMenuItem::FindHandle(HMENU h) {
  if (handle_ && handle_ == h) return this;
  for (TMenuItem* i : items_)
    if (TMenuItem* f = i->FindHandle(h)) return f;
  if (merged_)
    if (TMenuItem* f = merged_->FindHandle(h)) return f;
  return nullptr;
}

// A copy is walked because proc may move items; only the items owned by root are reported.
void TMenuItem::GetChildren(const std::function<void(TComponent*)>& proc, TComponent* root) {
  for (TMenuItem* i : std::vector<TMenuItem*>(items_))
    if (i->Owner() == root) proc(i);
}

// A menu parent means its root item; a parent of any other type leaves the item detached after it
// leaves its old parent.
void TMenuItem::SetParentComponent(TComponent* parent) {
  if (parent_) parent_->Remove(this);
  if (auto* m = As<TMenu>(parent))
    m->Items()->Add(this);
  else if (auto* i = As<TMenuItem>(parent))
    i->Add(this);
}

// A root's children report the menu, not the root, as their parent, matching what
// SetParentComponent accepts.
TComponent* TMenuItem::GetParentComponent() const {
  if (parent_ && parent_->menu_) return parent_->menu_;
  return parent_;
}

// The action is applied again with checkDefaults, so values read from the stream that differ from
// the defaults are kept.
void TMenuItem::Loaded() {
  TComponent::Loaded();
  if (actionLink_) ActionChange(actionLink_->GetAction(), true);
}

// ---- actions of menu items ----

TBasicAction* TMenuItem::GetAction() const { return actionLink_ ? actionLink_->GetAction() : nullptr; }

// When LinkClientToAction reports a change, the item takes the action's values; during loading
// only into properties still at their defaults.
void TMenuItem::SetAction(TBasicAction* a) {
  if (a == GetAction()) return;
  if (LinkClientToAction(actionLink_, this, GetActionLinkClass(), a, TNotifyEvent(this, &TMenuItem::DoActionChange)))
    ActionChange(a, InState(csLoading));
}

// Change notices from an action no longer linked are ignored.
void TMenuItem::DoActionChange(TObject* sender) {
  if (sender == GetAction()) ActionChange(sender, false);
}

// With checkDefaults each value is taken only while the item's one is at its default: caption
// empty or equal to the component name, not checked, enabled, no hint, image -1, no shortcut,
// visible. Without it every value is overwritten.
void TMenuItem::ActionChange(TObject* sender, bool checkDefaults) {
  auto* a = As<TCustomAction>(sender);
  if (!a) return;
  if (!checkDefaults || caption_.empty() || caption_ == GetName()) SetCaption(a->GetCaption());
  if (!checkDefaults || !checked_) SetChecked(a->GetChecked());
  if (!checkDefaults || enabled_) SetEnabled(a->GetEnabled());
  if (!checkDefaults || hint_.empty()) SetHint(a->GetHint());
  if (!checkDefaults || imageIndex_ == -1) SetImageIndex(a->GetImageIndex());
  if (!checkDefaults || shortCut_ == 0) SetShortCut(a->GetShortCut());
  if (!checkDefaults || visible_) SetVisible(a->GetVisible());
}

TClass TMenuItem::GetActionLinkClass() { return &TMenuActionLink::StaticClassInfo; }

void TMenuItem::InitiateAction() {
  if (actionLink_) actionLink_->Update();
}

void TMenuItem::Notification(TComponent* c, TOperation op) {
  TComponent::Notification(c, op);
  // The link is dropped when its action is freed, so the item never reads a freed action.
  if (op == opRemove && actionLink_ && c == actionLink_->GetAction()) SetAction(nullptr);
}

// Caption and hint are streamed only when the action link does not supply them.
bool TMenuItem::IsCaptionStored() const { return !actionLink_ || !actionLink_->IsCaptionLinked(); }
bool TMenuItem::IsHintStored() const { return !actionLink_ || !actionLink_->IsHintLinked(); }

// ---- owner drawing ----

namespace {
// Only popup menus have an alignment; every other item is drawn left-aligned.
UINT AlignmentFlags(const TMenuItem* item) {
  if (auto* p = As<TPopupMenu>(item->GetParentMenu())) {
    switch (p->GetAlignment()) {
      case paRight:
        return DT_RIGHT;
      case paCenter:
        return DT_CENTER;
      default:
        break;
    }
  }
  return DT_LEFT;
}

void UseMenuFont(TCanvas* c) {
  NONCLIENTMETRICSA ncm{};
  ncm.cbSize = sizeof ncm;
  // When the system metrics cannot be read or the font cannot be made, the canvas keeps its
  // current font.
  if (!SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0)) return;
  HFONT f = CreateFontIndirectA(&ncm.lfMenuFont);
  if (!f) return;
  c->Font()->SetHandle(f);
  DeleteObject(f);
}
}  // namespace

// The caption must end shortCutWidth plus kShortCutGap before the shortcut area's right edge, but
// never left of its own left edge. Example: caption 10 to 200, shortcut right 180, width 50:
// min(200, 130 - kShortCutGap), raised to 10 if smaller.
int MenuCaptionRight(const RECT& caption, const RECT& shortCut, int shortCutWidth) {
  const int right = std::min(static_cast<int>(caption.right), static_cast<int>(shortCut.right) - shortCutWidth - kShortCutGap);
  return std::max(static_cast<int>(caption.left), right);
}

// One routine measures (DT_CALCRECT, r receives the size) and draws. Default items are bold.
// Disabled text is embossed, a highlight copy one pixel down-right under a shadow copy; when
// selected there is no emboss, and if the highlight colour equals the shadow colour the text takes
// the highlight colour instead.
void TMenuItem::DoDrawText(TCanvas* canvas, const std::string& text, RECT& r, bool selected, UINT flags) {
  std::string t = text;
  // A measured empty caption (or a lone hot-key marker) still has the height of a line.
  if ((flags & DT_CALCRECT) && (t.empty() || t == "&")) t += ' ';
  TMenu* menu = GetParentMenu();
  if (menu && menu->IsRightToLeft()) flags |= DT_RIGHT | DT_RTLREADING;
  canvas->Brush()->SetStyle(bsClear);
  if (default_) canvas->Font()->SetStyle(canvas->Font()->GetStyle() | fsBold);
  if (!enabled_ && !(flags & DT_CALCRECT)) {
    if (!selected) {
      RECT e = r;
      OffsetRect(&e, 1, 1);
      canvas->Font()->SetColor(clBtnHighlight);
      DrawTextA(canvas->GetHandle(), t.c_str(), static_cast<int>(t.size()), &e, flags);
    }
    bool sameAsShadow = ColorToRGB(clHighlight) == ColorToRGB(clBtnShadow);
    canvas->Font()->SetColor(selected && sameAsShadow ? clBtnHighlight : clBtnShadow);
  }
  DrawTextA(canvas->GetHandle(), t.c_str(), static_cast<int>(t.size()), &r, flags);
}

// The glyph column starts one pixel inside r. With an image list it is one image wide and holds
// the image when the index is valid, else a check mark for a checked item; checked items move one
// pixel right and get the checked pattern unless selected. Top-level items without an image keep a
// zero-width column. Right to left mirrors it: r 0 to 100 and column 1 to 17 become 83 to 99.
TMenuItemGlyph MenuItemGlyph(const TMenuItem* item, const RECT& r, int state, bool topLevel) {
  TMenuItemGlyph glyph;
  glyph.rect = RECT{r.left + 1, r.top, r.left + 1, r.bottom};
  TMenu* menu = item->GetParentMenu();
  TCustomImageList* images = menu ? menu->GetImages() : nullptr;
  const int index = item->GetImageIndex();
  const bool checked = item->GetChecked();
  if (images && ((index >= 0 && index < images->Count()) || checked)) {
    glyph.image = index >= 0 && index < images->Count();
    glyph.checkMark = !glyph.image;
    glyph.rect.right = glyph.rect.left + images->GetWidth();
    if (checked) {
      ++glyph.rect.left;
      glyph.checkedPattern = !(state & odSelected);
    }
  } else if (!topLevel) {
    // Without an image list the column is as wide as the check mark, so that checked and unchecked
    // items of one menu start their captions at one place.
    glyph.rect.right = glyph.rect.left + (images ? images->GetWidth() : GetSystemMetrics(SM_CXMENUCHECK));
    glyph.checkMark = checked;
  }
  if (menu && menu->IsRightToLeft()) {
    const LONG left = glyph.rect.left;
    glyph.rect.left = r.left + r.right - glyph.rect.right;
    glyph.rect.right = r.left + r.right - left;
  }
  return glyph;
}

// Places and draws the caption, and for sub-items the shortcut, through the callbacks; the caption
// callback runs twice, first to measure, then to draw. newWindows means a major version above 4,
// xpOrLater version 5.1 or later.
void DrawMenuItemText(const TMenuItem* item, TCanvas* canvas, RECT r, int state, bool topLevel,
                      const TMenuItemTextDrawing& drawing) {
  TMenu* menu = item->GetParentMenu();
  const bool rightToLeft = menu && menu->IsRightToLeft();
  const bool selected = (state & odSelected) != 0;
  const bool newWindows = Win32MajorVersion > 4;
  const bool xpOrLater = Win32MajorVersion > 5 || (Win32MajorVersion == 5 && Win32MinorVersion >= 1);
  const RECT itemRect = r;
  canvas->Font()->SetColor(selected ? clHighlightText : clMenuText);

  // The text starts beside the glyph column, which keeps a pixel before and two after it.
  RECT g = MenuItemGlyph(item, r, state, topLevel).rect;
  g.left -= 1;
  g.right += 2;
  // On versions above 4 a selected top-level item keeps the menu-coloured brush; all other
  // selected items get the highlight.
  if (selected && !(newWindows && topLevel)) canvas->Brush()->SetColor(clHighlight);
  // On version 5.0 an unselected top-level caption is drawn one pixel higher, and a selected one
  // one pixel to the right further down.
  if (topLevel && !selected && newWindows && !xpOrLater) OffsetRect(&r, 0, -1);
  if (rightToLeft)
    r.right = g.left - 1;
  else
    r.left = g.right + 1;
  r.left += 2;
  r.right -= 1;

  UINT flags = AlignmentFlags(item) | DT_EXPANDTABS | DT_SINGLELINE;
  // Hot-key underlines are hidden when the system asks for it through odNoAccel, only on NT
  // version 5 or later.
  if (Win32Platform == VER_PLATFORM_WIN32_NT && Win32MajorVersion >= 5 && (state & odNoAccel)) flags |= DT_HIDEPREFIX;
  const RECT saved = r;
  drawing.caption(r, flags | DT_CALCRECT | DT_NOCLIP);
  // The measure gives the height only: the caption keeps the whole width, which an alignment other
  // than left or right-to-left reading needs, and a measured width that falls short of the drawn
  // text (fonts standing in for missing characters) would clip.
  r.left = saved.left;
  r.right = saved.right;
  const bool withShortCut = drawing.shortCut && !topLevel;
  const int shortCutWidth = withShortCut ? drawing.shortCutWidth() : 0;
  // Left to right, the shortcut area ends kShortCutRightMargin before the item's right edge and
  // the caption stops short of it; right to left, the shortcut sits at the left margin and the
  // caption's left edge moves past it, never beyond its right edge.
  if (withShortCut && !rightToLeft) {
    RECT s = saved;
    s.right = itemRect.right - kShortCutRightMargin;
    r.right = MenuCaptionRight(r, s, shortCutWidth);
  } else if (withShortCut) {
    r.left = std::min(r.right, std::max(r.left, itemRect.left + kShortCutRightMargin + shortCutWidth + kShortCutGap));
  }
  // Centres the measured height in the space available: 20 pixels available and 14 measured move
  // the text down 3.
  OffsetRect(&r, 0, ((saved.bottom - saved.top) - (r.bottom - r.top)) / 2);
  if (topLevel && selected && newWindows && !xpOrLater) OffsetRect(&r, 1, 0);
  drawing.caption(r, flags);
  if (!withShortCut) return;
  RECT s = r;
  if (rightToLeft) {
    s.left = itemRect.left + kShortCutRightMargin;
    s.right = s.left + shortCutWidth;
  } else {
    // The shortcut fills from the caption's end to the right margin and is drawn right-aligned
    // within it.
    s.left = r.right;
    s.right = itemRect.right - kShortCutRightMargin;
  }
  drawing.shortCut(s, DT_RIGHT | DT_SINGLELINE);
}

// Handlers take over the painting in order: OnAdvancedDrawItem, then OnDrawItem. Otherwise the
// background is filled (selected top-level items keep the menu colour), a line becomes an etched
// edge across the middle, then the glyph and the text are drawn.
void TMenuItem::AdvancedDrawItem(TCanvas* canvas, RECT r, int state, bool topLevel) {
  if (OnAdvancedDrawItem) {
    OnAdvancedDrawItem(this, canvas, r, state);
    return;
  }
  if (OnDrawItem) {
    OnDrawItem(this, canvas, r, (state & odSelected) != 0);
    return;
  }
  bool selected = (state & odSelected) != 0;
  canvas->Brush()->SetStyle(bsSolid);
  canvas->Brush()->SetColor(selected && !topLevel ? clHighlight : clMenu);
  canvas->FillRect(r);
  if (IsLine()) {
    RECT e = r;
    e.top += (r.bottom - r.top) / 2 - 1;
    DrawEdge(canvas->GetHandle(), &e, EDGE_ETCHED, BF_TOP);
    return;
  }
  TMenu* m = GetParentMenu();
  TCustomImageList* images = m ? m->GetImages() : nullptr;
  const TMenuItemGlyph glyph = MenuItemGlyph(this, r, state, topLevel);
  const RECT g = glyph.rect;
  // The checked pattern goes down first, so the image is drawn over it.
  if (glyph.checkedPattern) FillCheckedPattern(canvas->GetHandle(), g);
  if (glyph.image) {
    int y = g.top + (g.bottom - g.top - images->GetHeight()) / 2;
    images->Draw(canvas, g.left, y, imageIndex_, enabled_);
    if (checked_) {
      RECT f = g;
      DrawEdge(canvas->GetHandle(), &f, BDR_SUNKENOUTER, BF_RECT);
    }
  } else if (glyph.checkMark) {
    // The check mark is a monochrome picture: drawn into a mask, then through it in the text colour.
    int cw = GetSystemMetrics(SM_CXMENUCHECK), ch = GetSystemMetrics(SM_CYMENUCHECK);
    // The mark is drawn in black on white in the monochrome bitmap. Copying from it, 0 bits take
    // the text colour and 1 bits the background colour: with black and white, AND blackens only
    // the mark; with the wanted colour and black, OR then puts that colour into the blackened
    // mark.
    HDC mdc = CreateCompatibleDC(canvas->GetHandle());
    HBITMAP mono = CreateBitmap(cw, ch, 1, 1, nullptr);
    HGDIOBJ old = SelectObject(mdc, mono);
    RECT cr{0, 0, cw, ch};
    DrawFrameControl(mdc, &cr, DFC_MENU, radioItem_ ? DFCS_MENUBULLET : DFCS_MENUCHECK);
    HDC dc = canvas->GetHandle();
    int x = g.left + (g.right - g.left - cw) / 2, y = g.top + (g.bottom - g.top - ch) / 2;
    COLORREF text = ColorToRGB(!enabled_ ? clGrayText : selected ? clHighlightText : clMenuText);
    COLORREF oldText = SetTextColor(dc, RGB(0, 0, 0)), oldBk = SetBkColor(dc, RGB(255, 255, 255));
    BitBlt(dc, x, y, cw, ch, mdc, 0, 0, SRCAND);  // black mark, background kept
    SetTextColor(dc, text);
    SetBkColor(dc, RGB(0, 0, 0));
    BitBlt(dc, x, y, cw, ch, mdc, 0, 0, SRCPAINT);  // the mark takes the text colour
    SetTextColor(dc, oldText);
    SetBkColor(dc, oldBk);
    SelectObject(mdc, old);
    DeleteObject(mono);
    DeleteDC(mdc);
  }
  // The callbacks run inside DrawMenuItemText before this method returns, so capturing canvas and
  // caption_ by reference is enough. Without a shortcut they stay empty, and DrawMenuItemText
  // draws no shortcut column.
  TMenuItemTextDrawing drawing;
  drawing.caption = [&](RECT& t, UINT flags) { DoDrawText(canvas, caption_, t, selected, flags); };
  if (shortCut_) {
    const std::string shortCutText = ShortCutToText(shortCut_);
    drawing.shortCut = [=](RECT& t, UINT flags) { DoDrawText(canvas, shortCutText, t, selected, flags); };
    drawing.shortCutWidth = [=] {
      RECT m = {0, 0, 0, 0};
      DoDrawText(canvas, shortCutText, m, false, DT_CALCRECT | DT_NOCLIP | DT_SINGLELINE);
      return static_cast<int>(m.right - m.left);
    };
  }
  DrawMenuItemText(this, canvas, r, state, topLevel, drawing);
}

// A line is 10 wide and half a menu row high. Text takes its measured size plus 4, and at least a
// menu row high; sub-items add the glyph column plus 4, an image's height plus 4, and the
// shortcut's width plus 20. Example: caption 60 by 16, no images, no shortcut: width 64 plus the
// check width plus 4. OnMeasureItem may change the result last.
void TMenuItem::MeasureItem(TCanvas* canvas, int& width, int& height) {
  bool topLevel = IsTopLevel();
  if (IsLine()) {
    width = 10;
    height = GetSystemMetrics(SM_CYMENUSIZE) / 2;
  } else {
    RECT r{0, 0, 0, 0};
    UINT flags = AlignmentFlags(this) | DT_CALCRECT | DT_NOCLIP | DT_EXPANDTABS | DT_SINGLELINE;
    DoDrawText(canvas, caption_, r, false, flags);
    width = r.right - r.left + 4;
    height = std::max<int>(r.bottom - r.top + 4, GetSystemMetrics(SM_CYMENUSIZE));
    TMenu* m = GetParentMenu();
    if (!topLevel) {
      TCustomImageList* images = m ? m->GetImages() : nullptr;
      width += (images ? images->GetWidth() : GetSystemMetrics(SM_CXMENUCHECK)) + 4;
      if (images) height = std::max(height, images->GetHeight() + 4);
      if (shortCut_) {
        RECT s{0, 0, 0, 0};
        DoDrawText(canvas, ShortCutToText(shortCut_), s, false, flags);
        width += s.right - s.left + 20;
      }
    }
  }
  if (OnMeasureItem) OnMeasureItem(this, canvas, width, height);
}

// ---- menu messages ----

TMenuItem* FindOwnerDrawItem(TMenu* menu, UINT_PTR itemData) {
  // The item data is the item's address, trusted only when the item really belongs to this menu.
  std::function<bool(TMenuItem*)> contains = [&](TMenuItem* i) {
    if (reinterpret_cast<UINT_PTR>(i) == itemData) return true;
    for (int k = 0; k < i->Count(); ++k)
      if (contains(i->Items(k))) return true;
    // The search goes on into a merged root, so owner-drawn entries brought in by a merge are
    // found too.
    return i->Merged() && contains(i->Merged());
  };
  return contains(menu->Items()) ? reinterpret_cast<TMenuItem*>(itemData) : nullptr;
}

// Returns true when this menu handled the message; the popup list offers each message to its menus
// in turn until one does.
bool DispatchMenuMessage(TMenu* menu, TMessage& m) {
  if (!menu) return false;
  switch (m.Msg) {
    case WM_COMMAND:
      // A menu command has a null lParam and notification code 0 in the high word, and its
      // identifier fits the low word, which is why NextCommand stays below 0xFFFF.
      if (m.LParam == 0 && HIWORD(m.WParam) == 0 && menu->DispatchCommand(LOWORD(m.WParam))) {
        m.Result = 0;
        return true;
      }
      return false;
    case WM_INITMENUPOPUP:
      return menu->DispatchPopup(reinterpret_cast<HMENU>(m.WParam));
    case WM_MENUSELECT: {
      UINT flags = HIWORD(m.WParam);
      // Flags 0xFFFF with a null menu mark the menu closing: the hint is cleared and false lets
      // the message go on.
      if (flags == 0xFFFF && m.LParam == 0) {  // the menu closes
        if (Application) Application->SetHint("");
        return false;
      }
      TMenuItem* item = nullptr;
      // For an entry that opens a sub-menu the low word is its position, not a command, so its
      // sub-menu handle is fetched and matched against the items' handles.
      if (flags & MF_POPUP) {
        HMENU sub = m.LParam ? GetSubMenu(reinterpret_cast<HMENU>(m.LParam), LOWORD(m.WParam)) : nullptr;
        item = sub ? menu->FindItem(reinterpret_cast<UINT_PTR>(sub), true) : nullptr;
      } else {
        item = menu->FindItem(LOWORD(m.WParam), false);
      }
      if (!item) return false;
      if (Application) Application->SetHint(GetLongHint(item->GetHint()));
      m.Result = 0;
      return true;
    }
    case WM_MEASUREITEM: {
      auto* mi = reinterpret_cast<MEASUREITEMSTRUCT*>(m.LParam);
      if (!mi || mi->CtlType != ODT_MENU) return false;
      TMenuItem* item = FindOwnerDrawItem(menu, mi->itemData);
      if (!item) return false;
      // Measured on a screen DC with the menu font, starting from the sizes in the message; the DC
      // is released on both paths and an exception passes on after that. Negative results become
      // 0.
      HDC dc = GetDC(nullptr);
      TCanvas canvas;
      canvas.SetHandle(dc);
      UseMenuFont(&canvas);
      int w = static_cast<int>(mi->itemWidth), h = static_cast<int>(mi->itemHeight);
      try {
        item->MeasureItem(&canvas, w, h);
      } catch (...) {
        canvas.SetHandle(nullptr);
        ReleaseDC(nullptr, dc);
        throw;
      }
      canvas.SetHandle(nullptr);
      ReleaseDC(nullptr, dc);
      mi->itemWidth = static_cast<UINT>(std::max(0, w));
      mi->itemHeight = static_cast<UINT>(std::max(0, h));
      m.Result = TRUE;
      return true;
    }
    case WM_DRAWITEM: {
      auto* di = reinterpret_cast<DRAWITEMSTRUCT*>(m.LParam);
      if (!di || di->CtlType != ODT_MENU) return false;
      TMenuItem* item = FindOwnerDrawItem(menu, di->itemData);
      if (!item) return false;
      int state = 0;
      if (di->itemState & ODS_SELECTED) state |= odSelected;
      if (di->itemState & ODS_GRAYED) state |= odGrayed;
      if (di->itemState & ODS_DISABLED) state |= odDisabled;
      if (di->itemState & ODS_CHECKED) state |= odChecked;
      if (di->itemState & ODS_FOCUS) state |= odFocused;
      if (di->itemState & ODS_DEFAULT) state |= odDefault;
      if (di->itemState & ODS_HOTLIGHT) state |= odHotLight;
      if (di->itemState & ODS_INACTIVE) state |= odInactive;
      if (di->itemState & ODS_NOACCEL) state |= odNoAccel;
      if (di->itemState & ODS_NOFOCUSRECT) state |= odNoFocusRect;
      TCanvas canvas;
      canvas.SetHandle(di->hDC);
      // SaveDC and RestoreDC give the system's DC back as it was, after drawing has changed its
      // font, colours and brush.
      int saved = SaveDC(di->hDC);
      UseMenuFont(&canvas);
      bool topLevel = item->Parent() && item->Parent() == menu->Items() && menu->Is<TMainMenu>();
      try {
        item->AdvancedDrawItem(&canvas, di->rcItem, state, topLevel);
      } catch (...) {
        canvas.SetHandle(nullptr);
        RestoreDC(di->hDC, saved);
        throw;
      }
      canvas.SetHandle(nullptr);
      RestoreDC(di->hDC, saved);
      m.Result = TRUE;
      return true;
    }
  }
  return false;
}

// ---- TMenu ----

TMenu::TMenu() : items_(new TMenuItem) { items_->menu_ = this; }

// Clearing the images drops the free notification on the image list; ImageListChange does not run
// because the menu is destroying.
void TMenu::BeforeDestruction() {
  Destroying();
  SetImages(nullptr);
  TComponent::BeforeDestruction();
}

// The root's handle and menu link are taken out before it is freed, so the item does not treat
// itself as a menu's root; DestroyMenu then destroys the native menu together with any sub-menus
// still attached to it.
TMenu::~TMenu() {
  HMENU h = items_->handle_;
  items_->menu_ = nullptr;
  items_->handle_ = nullptr;
  items_->Free();
  if (h) DestroyMenu(h);
}

void TMenu::Rebuild() { items_->RebuildHandle(); }

HMENU TMenu::GetHandle() { return items_->GetHandle(); }

// The base does nothing; TMainMenu redraws its menu bar here.
void TMenu::Changed(TMenuItem* source, bool rebuild) {
  (void)source;
  (void)rebuild;
}

// MenuChanged did nothing while loading, so a native menu already built is refilled once here.
void TMenu::Loaded() {
  TComponent::Loaded();
  if (items_->handle_) Rebuild();
}

// Owner drawing is set per entry in FillItemInfo, so existing entries must be rebuilt to take the
// change.
void TMenu::SetOwnerDraw(bool v) {
  if (v == ownerDraw_) return;
  ownerDraw_ = v;
  if (items_->handle_) Rebuild();
  Changed(nullptr, true);
}

void TMenu::SetImages(TCustomImageList* v) {
  if (v == images_) return;
  if (images_) images_->RemoveFreeNotification(this);
  images_ = v;
  // Owner-drawn items draw the list's current images whenever they are drawn; only the switch between
  // owner-drawn and plain entries needs a rebuild.
  if (v) v->FreeNotification(this);
  if (!InState(csDestroying)) ImageListChange(nullptr);
}

// Refills the native menu only when one exists and the menu is neither loading nor destroying;
// Changed runs in every case.
void TMenu::ImageListChange(TObject*) {
  if (items_->handle_ && !InState(csLoading | csDestroying)) Rebuild();
  Changed(nullptr, true);
}

void TMenu::SetAutoHotkeys(TMenuAutoFlag v) {
  if (v == autoHotkeys_) return;
  autoHotkeys_ = v;
  if (items_->handle_) Rebuild();
}

// A freed image list is forgotten at once, so drawing and measuring never reach it.
void TMenu::Notification(TComponent* c, TOperation op) {
  TComponent::Notification(c, op);
  if (op == opRemove && c == images_) {
    images_ = nullptr;
    if (!InState(csDestroying)) ImageListChange(nullptr);
  }
}

// value is a command identifier or an HMENU, depending on byHandle.
TMenuItem* TMenu::FindItem(UINT_PTR value, bool byHandle) {
  return byHandle ? items_->FindHandle(reinterpret_cast<HMENU>(value)) : items_->FindCommand(static_cast<UINT>(value));
}

bool TMenu::DispatchCommand(UINT cmd) {
  TMenuItem* i = items_->FindCommand(cmd);
  if (!i) return false;
  i->Click();
  return true;
}

// The root matches as well, for the popup itself. A sub-menu item's OnClick runs when its sub-menu
// opens, but the root's never does.
bool TMenu::DispatchPopup(HMENU h) {
  TMenuItem* item = items_->FindHandle(h);
  if (!item) return false;
  // The sub-items show their actions' current state when the sub-menu opens.
  for (int i = 0; i < item->Count(); ++i) item->Items(i)->InitiateAction();
  if (item != items_ && item->OnClick) item->OnClick(item);
  return true;
}

// Visible items are searched depth first; each one's action is updated before its enabled check,
// so a disabled item hides its whole subtree. The first leaf with the shortcut is clicked, and a
// key that cannot be packed gives false at once.
bool TMenu::IsShortCut(WORD key, int shift) {
  int sc = ShortCut(key, shift);
  if (!sc) return false;
  std::function<TMenuItem*(TMenuItem*)> find = [&](TMenuItem* parent) -> TMenuItem* {
    for (int i = 0; i < parent->Count(); ++i) {
      TMenuItem* it = parent->Items(i);
      if (!it->GetVisible()) continue;
      it->InitiateAction();
      if (!it->GetEnabled()) continue;
      if (it->GetShortCut() == sc && it->Count() == 0) return it;
      if (TMenuItem* f = find(it)) return f;
    }
    return nullptr;
  };
  TMenuItem* hit = find(items_);
  if (!hit) return false;
  hit->Click();
  return true;
}

void TMenu::GetChildren(const std::function<void(TComponent*)>& proc, TComponent* root) {
  items_->GetChildren(proc, root);
}

// ---- TMainMenu ----

void TMainMenu::Changed(TMenuItem* source, bool rebuild) {
  // The bar is redrawn only while WindowHandle is set.
  TMenu::Changed(source, rebuild);
  if (WindowHandle) DrawMenuBar(WindowHandle);
}

// One merge at a time: a menu already merged is unmerged first. The host's native menu is refilled
// so the merged items appear in group order.
void TMainMenu::Merge(TMainMenu* menu) {
  if (!menu || menu == this) return;
  if (items_->merged_) Unmerge(As<TMainMenu>(items_->merged_->GetParentMenu()));
  items_->merged_ = menu->items_;
  menu->items_->mergedWith_ = items_;
  if (items_->handle_) Rebuild();
  Changed(nullptr, true);
}

void TMainMenu::Unmerge(TMainMenu* menu) {
  // Only the menu currently merged can be unmerged; any other call does nothing.
  if (!menu || items_->merged_ != menu->items_) return;
  menu->items_->mergedWith_ = nullptr;
  items_->merged_ = nullptr;
  if (items_->handle_) Rebuild();
  Changed(nullptr, true);
}

// ---- TPopupMenu and the popup list ----

void TPopupMenu::Create(TComponent* owner) {
  // The new popup menu joins whichever list is current when it is created.
  TMenu::Create(owner);
  if (PopupList) PopupList->Add(this);
}

void TPopupMenu::BeforeDestruction() {
  // It leaves every list alive, since PopupList may have been replaced after it joined one.
  for (TPopupList* list : AllPopupLists()) list->Remove(this);
  TMenu::BeforeDestruction();
}

// In order: OnPopup, the sub-items' actions, a fresh native menu, then tracking with the popup
// list's window as owner, so the menu's messages reach WndProc. With no such window nothing is
// shown.
void TPopupMenu::Popup(int x, int y) {
  if (OnPopup) OnPopup(this);
  // Sub-items show their actions' current state.
  for (int i = 0; i < items_->Count(); ++i) items_->Items(i)->InitiateAction();
  Rebuild();
  HMENU h = items_->handle_;
  UINT align = alignment_ == paRight ? TPM_RIGHTALIGN : alignment_ == paCenter ? TPM_CENTERALIGN : TPM_LEFTALIGN;
  HWND w = PopupList ? PopupList->Window() : nullptr;
  if (!w) return;
  // The popup list window must be the foreground window, or the menu does not close on an outside click.
  SetForegroundWindow(w);
  // TPM_RIGHTBUTTON lets either mouse button choose an entry.
  TrackPopupMenu(h, align | TPM_RIGHTBUTTON, x, y, 0, w, nullptr);
  // The posted empty message follows the foreground switch above, so that the next popup shown
  // this way does not close at once.
  PostMessageA(w, WM_NULL, 0, 0);
}

TPopupList::TPopupList() { AllPopupLists().push_back(this); }

TPopupList::~TPopupList() {
  auto& lists = AllPopupLists();
  lists.erase(std::remove(lists.begin(), lists.end(), this), lists.end());
  if (window_) DeallocateHWnd(window_);
}

// A menu appears in the list at most once.
void TPopupList::Add(TPopupMenu* m) {
  if (std::find(menus_.begin(), menus_.end(), m) == menus_.end()) menus_.push_back(m);
}

void TPopupList::Remove(TPopupMenu* m) {
  auto it = std::find(menus_.begin(), menus_.end(), m);
  if (it != menus_.end()) menus_.erase(it);
}

// The window is made on first use, by the first popup shown.
HWND TPopupList::Window() {
  if (!window_) window_ = AllocateHWnd(TWndMethod(this, &TPopupList::MainWndProc));
  return window_;
}

// Exceptions do not leave the window procedure; HandleWindowException receives them instead.
void TPopupList::MainWndProc(TMessage& m) {
  try {
    WndProc(m);
  } catch (...) {
    HandleWindowException(this);
  }
}

// Menu messages are offered to each menu on a copy of the list, since a handler may create or free
// popup menus. A WM_MENUSELECT no menu claims clears the hint; unclaimed messages and all others
// go to the default window procedure.
void TPopupList::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_COMMAND:
    case WM_INITMENUPOPUP:
    case WM_MENUSELECT:
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
      for (TPopupMenu* menu : std::vector<TPopupMenu*>(menus_))
        if (DispatchMenuMessage(menu, m)) return;
      if (m.Msg == WM_MENUSELECT && Application) Application->SetHint("");
      break;
  }
  m.Result = DefWindowProcA(window_, m.Msg, m.WParam, m.LParam);
}

// ---- TMenuActionLink ----

void TMenuActionLink::AssignClient(TObject* client) {
  // Only a menu item can be the client, so client_ is never null after this returns.
  client_ = As<TMenuItem>(client);
  if (!client_) throw EInvalidOperation("A menu action link needs a menu item");
}

bool TMenuActionLink::IsCaptionLinked() {
  // Hot keys that the menu added on its own do not unlink the caption: compared without them and case.
  return TActionLink::IsCaptionLinked() &&
         SameText(StripHotkey(client_->GetCaption()), StripHotkey(CustomAction()->GetCaption()));
}
// Each property follows the action only while the base link allows it and the item's value still
// equals the action's; once the item is set apart from the action, that property stops following
// it.
bool TMenuActionLink::IsCheckedLinked() {
  return TActionLink::IsCheckedLinked() && client_->GetChecked() == CustomAction()->GetChecked();
}
bool TMenuActionLink::IsEnabledLinked() {
  return TActionLink::IsEnabledLinked() && client_->GetEnabled() == CustomAction()->GetEnabled();
}
bool TMenuActionLink::IsHintLinked() {
  return TActionLink::IsHintLinked() && client_->GetHint() == CustomAction()->GetHint();
}
bool TMenuActionLink::IsImageIndexLinked() {
  return TActionLink::IsImageIndexLinked() && client_->GetImageIndex() == CustomAction()->GetImageIndex();
}
bool TMenuActionLink::IsShortCutLinked() {
  return TActionLink::IsShortCutLinked() && client_->GetShortCut() == CustomAction()->GetShortCut();
}
bool TMenuActionLink::IsVisibleLinked() {
  return TActionLink::IsVisibleLinked() && client_->GetVisible() == CustomAction()->GetVisible();
}

// Each setter passes the action's new value on only while that property is linked.
void TMenuActionLink::SetCaption(const std::string& v) {
  if (IsCaptionLinked()) client_->SetCaption(v);
}
void TMenuActionLink::SetChecked(bool v) {
  if (IsCheckedLinked()) client_->SetChecked(v);
}
void TMenuActionLink::SetEnabled(bool v) {
  if (IsEnabledLinked()) client_->SetEnabled(v);
}
void TMenuActionLink::SetHint(const std::string& v) {
  if (IsHintLinked()) client_->SetHint(v);
}
void TMenuActionLink::SetImageIndex(int v) {
  if (IsImageIndexLinked()) client_->SetImageIndex(v);
}
void TMenuActionLink::SetShortCut(int v) {
  if (IsShortCutLinked()) client_->SetShortCut(v);
}
void TMenuActionLink::SetVisible(bool v) {
  if (IsVisibleLinked()) client_->SetVisible(v);
}

}  // namespace ui
