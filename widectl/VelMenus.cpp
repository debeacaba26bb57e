// Wide menu items and the wide main menu: shortcut texts, hot keys and the native string refresh.
#include "VelMenus.h"

#include <vector>

#include "VelActnList.h"
#include "VelClasses.h"
#include "VelControls.h"
#include "VelScope.h"
#include "VelForms.h"
#include "VelGraphics.h"
#include "VelSysUtils.h"
#include "VelWideStrings.h"
#include "VelWindows.h"
#include "uiimglist.h"
#include "uifiler.h"

using namespace ui;

namespace {

// Size of the buffer that GetKeyNameTextW fills in KeyNameOfShortCut; a longer name is cut to fit.
constexpr int kKeyNameChars = 256;
// GetMenuItemInfoW answers the entry's type into a scratch buffer of this many characters.
constexpr UINT kScratchChars = 80;

// Keys whose names are the library's own rather than a character of the keyboard layout.
bool HasLibraryKeyName(UINT key) {
  // These keys take their text from the library's ShortCutToText, so they read the same as in the
  // 8-bit shortcut text; every other key is named from the current keyboard layout.
  return key == VK_BACK || key == VK_TAB || key == VK_RETURN || key == VK_ESCAPE ||
         (key >= VK_SPACE && key <= VK_DOWN) || key == VK_INSERT || key == VK_DELETE ||
         (key >= VK_F1 && key <= VK_F24);
}

// Only on Far-East system locales: for "Open(&O)" with amp at index 5, s[4] is "(" and s[7] is
// ")", so the group counts; amp + 2 < size keeps the index of ")" inside the string.
bool IsFarEastGroup(const std::wstring& s, size_t amp) {
  // "(&X)": the marker after "(" with one character and ")" following.
  return SysLocaleFarEast && amp > 0 && s[amp - 1] == L'(' && amp + 2 < s.size() && s[amp + 2] == L')';
}

// Caption and Hint are streamed as wide strings; each Stored callback asks the item whether that
// property is written at all.
std::vector<TPropInfo> VelMenuItemProps() {
  using T = TVelMenuItem;
  TPropInfo caption = prop::WStr("Caption", &T::GetCaptionText, &T::SetCaptionText);
  caption.Stored = [](TObject* o) { return static_cast<T*>(o)->IsCaptionStored(); };
  TPropInfo hint = prop::WStr("Hint", &T::GetHintText, &T::SetHintText);
  hint.Stored = [](TObject* o) { return static_cast<T*>(o)->IsHintStored(); };
  return {caption, hint};
}

}  // namespace

UI_IMPLEMENT_CLASS(TVelMenuItem, TMenuItem, DefaultFactory<TVelMenuItem>, VelMenuItemProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelMainMenu, TMainMenu, DefaultFactory<TVelMainMenu>, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelMenuActionLink, TMenuActionLink, DefaultFactory<TVelMenuActionLink>, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelPopupList, TPopupList, nullptr, nullptr, nullptr, nullptr)

namespace {
struct Registered {
  // The constructor of this static object registers the two streamable classes when the module
  // initialises.
  Registered() { RegisterClasses({&TVelMenuItem::StaticClassInfo, &TVelMainMenu::StaticClassInfo}); }
} registered;
}  // namespace

std::wstring KeyNameOfShortCut(int shortCut) {
  if (!IsUnicodePlatform) throw EAssertionFailed("VEL Internal Error: KeyNameOfShortCut needs the Unicode platform.");
  // The low byte of the shortcut is the virtual key; map type 0 gives its scan code, shifted into
  // bits 16 and up where GetKeyNameTextW expects it. A key without a scan code gives an empty
  // name.
  const LONG scan = static_cast<LONG>(MapVirtualKeyW(static_cast<UINT>(shortCut & 0xFF), 0) << 16);
  if (scan == 0) return std::wstring();
  wchar_t name[kKeyNameChars] = {};
  GetKeyNameTextW(scan, name, kKeyNameChars);
  return name;
}

wchar_t KeyboardCharOfKey(UINT key) {
  if (!IsUnicodePlatform) throw EAssertionFailed("VEL Internal Error: KeyboardCharOfKey needs the Unicode platform.");
  // Map type 2 gives the key's unshifted character; only the low 16 bits are kept.
  wchar_t c = static_cast<wchar_t>(MapVirtualKeyW(key, 2) & 0xFFFF);
  // On layouts where the digit row yields another character unshifted, the digit itself is
  // answered when VkKeyScanW reports that the digit is typed on this very key.
  if (key >= '0' && key <= '9') {
    const wchar_t digit = static_cast<wchar_t>(key);
    if (c != digit && LOBYTE(VkKeyScanW(digit)) == key) return digit;
  }
  return c;
}

std::wstring ShortCutToWideText(int shortCut) {
  const UINT key = static_cast<UINT>(shortCut & 0xFF);
  // On other platforms, and for keys named by the library, the library's 8-bit text is widened
  // unchanged.
  if (!IsUnicodePlatform || HasLibraryKeyName(key)) return AnsiToWide(ShortCutToText(shortCut));
  std::wstring name;
  // Digits, letters and numpad digits show the character the layout gives them; any other key uses
  // the system's key name.
  if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z') || (key >= VK_NUMPAD0 && key <= VK_NUMPAD9)) {
    const wchar_t c = KeyboardCharOfKey(key);
    if (c) name.assign(1, c);
  } else {
    name = KeyNameOfShortCut(shortCut);
  }
  // A key with neither character nor name gives an empty text, without modifier prefixes.
  if (name.empty()) return name;
  std::wstring text;
  // Modifiers come in the order Shift, Ctrl, Alt, each as the library's 8-bit text widened,
  // followed by the key's name.
  if (shortCut & scShift) text += AnsiToWide(SmkcShift);
  if (shortCut & scCtrl) text += AnsiToWide(SmkcCtrl);
  if (shortCut & scAlt) text += AnsiToWide(SmkcAlt);
  return text + name;
}

int HotKeyPosition(const std::wstring& s) {
  int result = 0;
  // Scans left to right so the last single marker wins: "&a&b" gives 4, the position of "b"; "&&"
  // is skipped as a pair, so "A&&B" gives 0.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != L'&') continue;
    if (i + 1 >= s.size()) break;
    if (s[i + 1] == L'&') {
      ++i;
      continue;
    }
    // i is the 0-based index of "&", so i + 2 is the 1-based position of the next character:
    // "&File" gives 2.
    result = static_cast<int>(i) + 2;
    ++i;
  }
  return result;
}

std::wstring HotKeyOfCaption(const std::wstring& s) {
  const int position = HotKeyPosition(s);
  // position - 1 is the 0-based index of the hot-key character, so "&File" answers "F".
  return position ? s.substr(static_cast<size_t>(position) - 1, 1) : std::wstring();
}

std::wstring StripHotKeys(const std::wstring& s) {
  std::wstring out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != L'&') {
      out += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == L'&') {
      out += L'&';
      ++i;
    } else if (IsFarEastGroup(s, i)) {
      out.pop_back();  // the "("
      i += 2;          // the character and ")"
    }
  }
  return out;
}

bool CaptionsMatch(const std::wstring& a, const std::wstring& b) {
  return WideCompareText(StripHotKeys(a), StripHotKeys(b)) == 0;
}

bool CaptionsMatchExactly(const std::wstring& a, const std::wstring& b) {
  return WideCompareStr(StripHotKeys(a), StripHotKeys(b)) == 0;
}

void SyncHotKeyPosition(const std::wstring& source, std::wstring& dest) {
  // Works on the 8-bit forms, since those are what the library holds; 8-bit forms that are already
  // equal need no change, and forms that differ in more than hot-key markers leave dest as it is.
  if (WideToAnsi(source) == WideToAnsi(dest)) return;
  if (!CaptionsMatchExactly(AnsiToWide(WideToAnsi(source)), AnsiToWide(WideToAnsi(dest)))) return;
  // dest is stripped and then gets the source's markers at the same indices, which works because
  // the stripped texts are equal: source "&File" with dest "Fi&le" gives "File", then "&File".
  dest = StripHotKeys(dest);
  for (size_t i = 0; i < source.size(); ++i) {
    if (source[i] != L'&') continue;
    if (IsFarEastGroup(source, i)) {
      // StripHotKeys removed the whole "(&X)" group, so all four characters are put back at the
      // index of "("; i += 2 skips the character and ")".
      dest.insert(std::min(i - 1, dest.size()), source.substr(i - 1, 4));
      i += 2;
    } else {
      // For a source "&&", one "&" is inserted next to the literal one that stripping kept, and
      // ++i skips the second.
      dest.insert(std::min(i, dest.size()), 1, L'&');
      ++i;
    }
  }
  if (WideToAnsi(source) != WideToAnsi(dest))
    throw EVelInternalError(Format("Internal Error: SyncHotKeyPosition Failed (\"%s\" <> \"%s\").",
                                   WideToAnsi(source).c_str(), WideToAnsi(dest).c_str()));
}

// ---- TVelMenuItem ---------------------------------------------------------------------------

std::wstring TVelMenuItem::GetCaptionText() const {
  // base is the library's 8-bit caption; when the wide caption differs from it only in hot-key
  // markers, the markers moved on the 8-bit side and are copied into the mutable caption_.
  const std::string base = GetCaption();
  if (WideToAnsi(caption_) != base && CaptionsMatchExactly(AnsiToWide(base), AnsiToWide(WideToAnsi(caption_))))
    SyncHotKeyPosition(AnsiToWide(base), caption_);
  return SyncWideText(caption_, base);
}

void TVelMenuItem::SetCaptionText(const std::wstring& value) {
  // Brings caption_ in line with the base's markers before SetSyncedWideText compares it with
  // GetCaption().
  GetCaptionText();
  SetSyncedWideText(value, caption_, GetCaption(), [this](const std::string& s) { SetCaption(s); });
}

std::wstring TVelMenuItem::GetHintText() const { return SyncWideText(hint_, GetHint()); }

void TVelMenuItem::SetHintText(const std::wstring& value) {
  SetSyncedWideText(value, hint_, GetHint(), [this](const std::string& s) { SetHint(s); });
}

void TVelMenuItem::DefineProperties(TFiler* filer) {
  inherited::DefineProperties(filer);
  DefineWidePropertyFilers(filer, this);
}

std::wstring MenuItemWideHint(TMenuItem* item) {
  if (auto* wide = dynamic_cast<TVelMenuItem*>(item)) return wide->GetHintText();
  return AnsiToWide(item->GetHint());
}

void TVelMenuItem::MenuChanged(bool rebuild) {
  // Set while AdvancedDrawItem blanks the caption and shortcut, so those temporary changes reach
  // neither the library nor the native string refresh.
  if (ignoreMenuChanged_) return;
  inherited::MenuChanged(rebuild);
  // After the library's update, the native strings of this item's subtree are rewritten wide,
  // followed by the first visible top-level item on right-to-left systems.
  RefreshMenuItemStrings(this, GetParentMenu());
  RefreshFirstVisibleMenuItem(GetParentMenu());
}

void TVelMenuItem::Loaded() {
  inherited::Loaded();
  // RefreshNativeString does nothing while csLoading is set, so the native string is written here,
  // once loading is finished.
  RefreshNativeString(GetParentMenu());
}

void TVelMenuItem::ActionChange(TObject* sender, bool checkDefaults) {
  auto* action = As<TCustomAction>(sender);
  // Only wide actions hand over wide texts; with checkDefaults set, a non-empty caption or hint of
  // the item is kept.
  if (action && IsWideAction(action)) {
    if (!checkDefaults || GetCaptionText().empty()) SetCaptionText(WideActionCaption(action));
    if (!checkDefaults || GetHintText().empty()) SetHintText(WideActionHint(action));
  }
  inherited::ActionChange(sender, checkDefaults);
}

TClass TVelMenuItem::GetActionLinkClass() { return &TVelMenuActionLink::StaticClassInfo; }

bool TVelMenuActionLink::IsCaptionLinked() {
  auto* item = dynamic_cast<TVelMenuItem*>(client_);
  // CaptionsMatch ignores hot-key markers and case, so an item whose hot key was moved still
  // counts as linked; the hint comparison below is exact.
  return inherited::IsCaptionLinked() && item && CaptionsMatch(WideActionCaption(CustomAction()), item->GetCaptionText());
}

bool TVelMenuActionLink::IsHintLinked() {
  auto* item = dynamic_cast<TVelMenuItem*>(client_);
  return inherited::IsHintLinked() && item && WideActionHint(CustomAction()) == item->GetHintText();
}

void TVelMenuActionLink::SetCaption(const std::string& v) {
  // The 8-bit value is widened and passed through WideActionNewCaption; nothing changes while the
  // item no longer shows the action's caption.
  if (IsCaptionLinked())
    static_cast<TVelMenuItem*>(client_)->SetCaptionText(WideActionNewCaption(CustomAction(), AnsiToWide(v)));
}

void TVelMenuActionLink::SetHint(const std::string& v) {
  if (IsHintLinked()) static_cast<TVelMenuItem*>(client_)->SetHintText(WideActionNewHint(CustomAction(), AnsiToWide(v)));
}

void TVelMenuItem::InitiateAction() {
  // keyboardLayout_ is recorded by RefreshNativeString; a different layout triggers MenuChanged,
  // whose refresh names the shortcut keys after the new layout and records it again.
  if (GetKeyboardLayout(0) != keyboardLayout_) MenuChanged(false);
  inherited::InitiateAction();
}

// ---- Owner drawing --------------------------------------------------------------------------

namespace {

UINT AlignmentOf(TMenuItem* item) {
  if (auto* popup = dynamic_cast<TPopupMenu*>(item->GetParentMenu())) {
    // Indexed by the popup's alignment value; items of any other menu are drawn left-aligned.
    static const UINT kAlign[] = {DT_LEFT, DT_RIGHT, DT_CENTER};
    return kAlign[popup->GetAlignment()];
  }
  return DT_LEFT;
}

}  // namespace

void TVelMenuItem::WideDoDrawText(TCanvas* canvas, std::wstring text, RECT& r, bool selected, UINT flags) {
  // An empty text, or a lone "&" that draws nothing, is measured with a space added so that the
  // result covers one line.
  if ((flags & DT_CALCRECT) && (text.empty() || text == L"&")) text += L' ';
  TMenu* menu = GetParentMenu();
  if (menu && menu->IsRightToLeft()) flags |= DT_RIGHT | DT_RTLREADING;
  canvas->Brush()->SetStyle(bsClear);
  if (GetDefault()) canvas->Font()->SetStyle(canvas->Font()->GetStyle() | fsBold);
  // Disabled text is only coloured when drawing, not when measuring; an unselected item first gets
  // a highlight copy one pixel down-right for an embossed look.
  if (!GetEnabled() && !(flags & DT_CALCRECT)) {
    if (!selected) {
      RECT embossed = r;
      OffsetRect(&embossed, 1, 1);
      canvas->Font()->SetColor(clBtnHighlight);
      WideDrawText(canvas->GetHandle(), text.c_str(), -1, &embossed, flags);
    }
    // When the selection colour equals the shadow colour, shadow text would vanish on a selected
    // item, so the highlight colour is used instead.
    const bool sameAsShadow = ColorToRGB(clHighlight) == ColorToRGB(clBtnShadow);
    canvas->Font()->SetColor(selected && sameAsShadow ? clBtnHighlight : clBtnShadow);
  }
  WideDrawText(canvas->GetHandle(), text.c_str(), -1, &r, flags);
}

int TVelMenuItem::WideTextWidth(TCanvas* canvas, const std::wstring& text) {
  RECT r = {0, 0, 0, 0};
  // Measures from an empty rectangle with the item's alignment; DT_CALCRECT returns the extent in
  // r without drawing.
  WideDoDrawText(canvas, text, r, false, AlignmentOf(this) | DT_CALCRECT | DT_NOCLIP | DT_EXPANDTABS | DT_SINGLELINE);
  return r.right - r.left;
}

void TVelMenuItem::AdvancedDrawItem(TCanvas* canvas, RECT r, int state, bool topLevel) {
  TMenu* menu = GetParentMenu();
  // Separators, non-Unicode platforms and owner-draw menus with a draw handler set are drawn by
  // the library alone.
  if (!IsUnicodePlatform || IsLine() || (menu && menu->IsOwnerDraw() && (OnAdvancedDrawItem || OnDrawItem))) {
    inherited::AdvancedDrawItem(canvas, r, state, topLevel);
    return;
  }
  // The library draws background, check mark and glyph; its text is taken away meanwhile.
  const std::wstring caption = GetCaptionText();
  const std::string baseCaption = GetCaption();
  const int shortCut = GetShortCut();
  {
    // ignoreMenuChanged_ keeps the SetCaption and SetShortCut calls here from triggering menu
    // updates; the guard restores caption, shortcut and flag even when drawing throws.
    ignoreMenuChanged_ = true;
    const auto restore = OnScopeEnd([&] {
      SetCaption(baseCaption);
      SetShortCut(shortCut);
      ignoreMenuChanged_ = false;
    });
    SetCaption(std::string());
    SetShortCut(0);
    inherited::AdvancedDrawItem(canvas, r, state, topLevel);
  }

  // The wide texts where the library lays out its own.
  const bool selected = (state & odSelected) != 0;
  TMenuItemTextDrawing drawing;
  drawing.caption = [&](RECT& t, UINT flags) { WideDoDrawText(canvas, caption, t, selected, flags); };
  if (shortCut) {
    const std::wstring shortCutText = ShortCutToWideText(shortCut);
    // The shortcut text is captured by copy because it goes out of scope before DrawMenuItemText
    // calls the lambdas.
    drawing.shortCut = [=](RECT& t, UINT flags) { WideDoDrawText(canvas, shortCutText, t, selected, flags); };
    drawing.shortCutWidth = [=] { return WideCanvasTextWidth(canvas, shortCutText); };
  }
  DrawMenuItemText(this, canvas, r, state, topLevel, drawing);
}

void TVelMenuItem::MeasureItem(TCanvas* canvas, int& width, int& height) {
  if (!IsUnicodePlatform || IsLine()) {
    inherited::MeasureItem(canvas, width, height);
    return;
  }
  // The user's OnMeasureItem is detached during the library's measure and called once at the end
  // with the corrected size; the guard reattaches it even if the measure throws.
  const TMenuMeasureItemEvent handler = OnMeasureItem;
  {
    OnMeasureItem = nullptr;
    const auto reattach = OnScopeEnd([&] { OnMeasureItem = handler; });
    inherited::MeasureItem(canvas, width, height);
  }
  // The library measured the 8-bit texts, so the wide-minus-8-bit width is added: a wide caption
  // 60 pixels wide whose 8-bit form is 20 pixels wide adds 40.
  width += WideTextWidth(canvas, GetCaptionText()) - WideTextWidth(canvas, AnsiToWide(GetCaption()));
  if (GetShortCut())
    width += WideTextWidth(canvas, ShortCutToWideText(GetShortCut())) -
             WideTextWidth(canvas, AnsiToWide(ShortCutToText(GetShortCut())));
  if (OnMeasureItem) OnMeasureItem(this, canvas, width, height);
}

namespace {

// The entry of `command` in `menu` when it is a string (not a separator, bitmap or owner-drawn).
bool IsStringEntry(HMENU menu, UINT command, MENUITEMINFOW& info, wchar_t* scratch) {
  info = {};
  info.cbSize = sizeof info;
  info.fMask = MIIM_TYPE;
  info.dwTypeData = scratch;
  info.cch = kScratchChars;
  return GetMenuItemInfoW(menu, command, FALSE, &info) && !(info.fType & (MFT_BITMAP | MFT_SEPARATOR | MFT_OWNERDRAW));
}

}  // namespace

void TVelMenuItem::RefreshNativeString(TMenu* menu) {
  // Recorded before the early returns, so InitiateAction compares against the latest layout even
  // when nothing is written.
  keyboardLayout_ = GetKeyboardLayout(0);
  TMenuItem* parent = Parent();
  if (!IsUnicodePlatform || !parent || !menu || InState(csLoading | csDestroying) || !GetVisible()) return;
  // A parent merged into another menu shows its items in that menu's handle.
  TMenuItem* shownIn = parent->MergedWith() ? parent->MergedWith() : parent;
  if (!shownIn->HandleAllocated()) return;
  HMENU parentHandle = shownIn->GetHandle();
  wchar_t scratch[kScratchChars];
  MENUITEMINFOW info;
  if (!IsStringEntry(parentHandle, Command(), info, scratch)) return;

  std::wstring wanted = GetCaptionText();
  // Top-level items of a main menu sit on the menu bar and get no shortcut text; a leaf item
  // elsewhere gets a tab and its wide shortcut text after the caption.
  const bool menuBarItem = !parent->Parent() && dynamic_cast<TMainMenu*>(parent->GetParentMenu());
  if (Count() == 0 && GetShortCut() != 0 && !menuBarItem) wanted += L'\t' + ShortCutToWideText(GetShortCut());

  std::wstring current;
  // A first call without a buffer returns the length; the second call copies up to length + 1
  // characters including the terminator, and the string is cut to the copied count.
  const int length = GetMenuStringW(parentHandle, Command(), nullptr, 0, MF_BYCOMMAND);
  if (length > 0) {
    current.assign(static_cast<size_t>(length) + 1, L'\0');
    current.resize(static_cast<size_t>(GetMenuStringW(parentHandle, Command(), &current[0], length + 1, MF_BYCOMMAND)));
  }
  if (current == wanted) return;
  // Read again so that info carries fresh fields for SetMenuItemInfoW, as the first call overwrote
  // cch.
  if (!IsStringEntry(parentHandle, Command(), info, scratch)) return;
  info.dwTypeData = &wanted[0];
  info.cch = static_cast<UINT>(wanted.size());
  WideWin32Check(SetMenuItemInfoW(parentHandle, Command(), FALSE, &info));
  auto* mainMenu = dynamic_cast<TMainMenu*>(menu);
  // A change to a menu-bar entry shows only after DrawMenuBar on the form's window.
  if (!parent->Parent() && mainMenu && mainMenu->WindowHandle) DrawMenuBar(mainMenu->WindowHandle);
}

void RefreshMenuItemStrings(TMenuItem* item, TMenu* menu) {
  if (!item || item->InState(csLoading | csDestroying)) return;
  // Sub-items are refreshed last to first, before the item itself.
  for (int i = item->Count() - 1; i >= 0; --i) RefreshMenuItemStrings(item->Items(i), menu);
  if (auto* wide = dynamic_cast<TVelMenuItem*>(item)) wide->RefreshNativeString(menu);
}

void RefreshMenuStrings(TMenu* menu) {
  if (!menu) return;
  RefreshMenuItemStrings(menu->Items(), menu);
  // Items merged in from another menu form a separate tree and are refreshed against the same
  // menu.
  if (TMenuItem* merged = menu->Items()->Merged()) RefreshMenuItemStrings(merged, menu);
}

void RefreshFirstVisibleMenuItem(TMenu* menu) {
  if (!SysLocaleMiddleEast || !menu) return;
  TMenuItem* root = menu->Items();
  for (int i = 0; i < root->Count(); ++i) {
    TMenuItem* item = root->Items(i);
    if (!item->GetVisible()) continue;
    // The loop stops at the first visible item whether or not it is wide; only a wide one is
    // refreshed.
    if (auto* wide = dynamic_cast<TVelMenuItem*>(item)) wide->RefreshNativeString(menu);
    return;
  }
}

// ---- TVelMainMenu ---------------------------------------------------------------------------

HMENU TVelMainMenu::GetHandle() {
  // The library builds the handle from 8-bit captions; the wide strings are written over it before
  // the handle is answered.
  HMENU menu = inherited::GetHandle();
  RefreshMenuStrings(this);
  return menu;
}

void TVelMainMenu::Changed(TMenuItem* source, bool rebuild) {
  inherited::Changed(source, rebuild);
  // Without a handle there are no native strings yet; GetHandle refreshes them once the handle is
  // made.
  if (!HandleAllocated() || InState(csLoading | csDestroying)) return;
  RefreshMenuStrings(this);
}

// ---- TVelPopupList --------------------------------------------------------------------------

void TVelPopupList::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_MENUSELECT: {
      // The low word is the item's id, or for a popup entry its index in the menu given by LParam.
      const UINT flags = HIWORD(m.WParam), id = LOWORD(m.WParam);
      for (int i = 0; i < Count(); ++i) {
        TPopupMenu* menu = Items(i);
        TMenuItem* item;
        if (flags & MF_POPUP) {
          // For a popup entry, the item is looked up by its submenu handle; an LParam of 0 means
          // the menu closed, and a handle of -1 is searched instead.
          const HMENU sub = m.LParam ? GetSubMenu(reinterpret_cast<HMENU>(m.LParam), static_cast<int>(id))
                                     : reinterpret_cast<HMENU>(-1);
          item = menu->FindItem(reinterpret_cast<UINT_PTR>(sub), true);
        } else {
          item = menu->FindItem(id, false);
        }
        if (item) {
          // The found item's wide long hint goes to the application and the message ends here, so
          // the library's 8-bit hint does not replace it.
          if (VelApplication) VelApplication->SetHintText(WideGetLongHint(MenuItemWideHint(item)));
          m.Result = 0;
          return;
        }
      }
      // With no match, the hint is cleared before the library handles the message.
      if (VelApplication) VelApplication->SetHintText(std::wstring());
      break;
    }
    case WM_ENTERMENULOOP:
      // Puts the library's own popup list back as the current one, then refreshes each tracked
      // popup's first visible item for right-to-left systems.
      PopupList = libraryList_;
      for (int i = 0; i < Count(); ++i) RefreshFirstVisibleMenuItem(Items(i));
      break;
    default:
      break;
  }
  inherited::WndProc(m);
}

namespace {
int velMenusModuleCount;
TVelPopupList* velPopupList;
}  // namespace

TVelPopupList* VelPopupList() {
  if (!velPopupList) velPopupList = new TVelPopupList(PopupList);
  return velPopupList;
}

// ---- module ---------------------------------------------------------------------------------

VelMenusModule::VelMenusModule() { ++velMenusModuleCount; }

VelMenusModule::~VelMenusModule() {
  // Only the last module instance frees the list, and the global is cleared before deleting; the
  // library's list is restored only if this list is still the current one.
  if (--velMenusModuleCount != 0) return;
  TVelPopupList* list = velPopupList;
  velPopupList = nullptr;
  if (!list) return;
  if (PopupList == list) PopupList = list->LibraryPopupList();
  delete list;
}
