// The wide open dialog (capture of the base's record, wide buffers, hook) and the wide message
// dialogs.
#include "VelDialogs.h"
#include "VelScope.h"

#include <algorithm>
#include <vector>

#include "VelClipBrd.h"
#include "VelExtCtrls.h"
#include "VelSysUtils.h"
#include "VelWideStrUtils.h"
#include "VelWindows.h"
#include "uifiler.h"
#include "uiheldraise.h"

using namespace ui;

namespace {

// CDM_GETFILEPATH answers into a buffer of this many characters.
constexpr int kFilePathChars = MAX_PATH + 1;
// The dialog whose record the capture step is taking; one modal dialog runs at a time.
TVelOpenDialog* capturingDialog = nullptr;

std::vector<TPropInfo> VelOpenDialogProps() {
  using T = TVelOpenDialog;
  return {prop::WStr("DefaultExt", &T::GetDefaultExtText, &T::SetDefaultExtText),
          prop::WStr("FileName", &T::GetFileNameText, &T::SetFileNameText),
          prop::WStr("Filter", &T::GetFilterText, &T::SetFilterText),
          prop::WStr("InitialDir", &T::GetInitialDirText, &T::SetInitialDirText),
          prop::WStr("Title", &T::GetTitleText, &T::SetTitleText)};
}

// Clears an event for a scope and puts it back on every exit.
template <class E>
class SuspendedEvent {
 public:
  explicit SuspendedEvent(E& event) : event_(event), saved_(event) { event_ = nullptr; }
  ~SuspendedEvent() { event_ = saved_; }
  SuspendedEvent(const SuspendedEvent&) = delete;
  SuspendedEvent& operator=(const SuspendedEvent&) = delete;

 private:
  E& event_;
  E saved_;
};

// The dialog's wide file list, which the dialog can empty without a word when a change handler
// refuses to let it be emptied (the dialog puts back a result it could not take).
class TDialogFileList : public TVelStringList {
 public:
  using TVelStringList::NotifyChanged;
  void DropAll() noexcept {
    std::vector<TWideStringItem> none;
    SwapAllEntries(none);
  }
};

}  // namespace

UI_IMPLEMENT_CLASS(TVelOpenDialog, TOpenDialog, DefaultFactory<TVelOpenDialog>, VelOpenDialogProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelMessageForm, TVelForm, nullptr, nullptr, nullptr, nullptr)

namespace {
struct Registered {
  Registered() { RegisterClass(&TVelOpenDialog::StaticClassInfo); }
} registered;
}  // namespace

TVelOpenDialog::TVelOpenDialog() : files_(new TDialogFileList) {}

TVelOpenDialog::~TVelOpenDialog() { delete files_; }

void TVelOpenDialog::DefineProperties(TFiler* filer) {
  inherited::DefineProperties(filer);
  DefineWidePropertyFilers(filer, this);
}

std::wstring TVelOpenDialog::GetDefaultExtText() const { return SyncWideText(defaultExt_, GetDefaultExt()); }
void TVelOpenDialog::SetDefaultExtText(const std::wstring& value) {
  SetSyncedWideText(value, defaultExt_, GetDefaultExt(), [this](const std::string& s) { SetDefaultExt(s); });
}

std::wstring TVelOpenDialog::GetFilterText() const { return SyncWideText(filter_, GetFilter()); }
void TVelOpenDialog::SetFilterText(const std::wstring& value) {
  SetSyncedWideText(value, filter_, GetFilter(), [this](const std::string& s) { SetFilter(s); });
}

std::wstring TVelOpenDialog::GetTitleText() const { return SyncWideText(title_, GetTitle()); }
void TVelOpenDialog::SetTitleText(const std::wstring& value) {
  SetSyncedWideText(value, title_, GetTitle(), [this](const std::string& s) { SetTitle(s); });
}

std::wstring TVelOpenDialog::GetInitialDirText() const { return SyncWideText(initialDir_, GetInitialDir()); }
void TVelOpenDialog::SetInitialDirText(const std::wstring& value) {
  std::wstring dir = value;
  if (dir.size() > 1 && dir.back() == L'\\' && dir[dir.size() - 2] != L':') dir.pop_back();
  SetSyncedWideText(dir, initialDir_, GetInitialDir(), [this](const std::string& s) { SetInitialDir(s); });
}

std::wstring TVelOpenDialog::GetFileNameText() const {
  // Only an explorer dialog's hook window is a child of the dialog: an old-style dialog's parent is
  // its owner, which has no path to give.
  if (IsUnicodePlatform && dialogWindow_ && IsWindow(dialogWindow_) && (captured_.Flags & OFN_EXPLORER)) {
    wchar_t path[kFilePathChars] = {};
    SendMessageW(GetParent(dialogWindow_), CDM_GETFILEPATH, kFilePathChars, reinterpret_cast<LPARAM>(path));
    return WideStringFromBuffer(path, -1).substr(0, kFilePathChars);
  }
  return SyncWideText(fileName_, GetFileName());
}

void TVelOpenDialog::SetFileNameText(const std::wstring& value) {
  fileName_ = value;
  SetFileName(WideToAnsi(value));
}

bool TVelOpenDialog::Execute() {
  if (!IsUnicodePlatform) return inherited::Execute();
  HWND parent = Application ? Application->Handle() : nullptr;
  return WideExecute(GetOpenFileNameW, parent);
}

BOOL WINAPI TVelOpenDialog::CaptureRecord(LPOPENFILENAMEA record) {
  if (capturingDialog) capturingDialog->captured_ = *record;
  return FALSE;  // as if cancelled: the base returns without touching its fields
}

struct TVelOpenDialog::WideRecord {
  OPENFILENAMEW record = {};
  std::wstring filter, initialDir, title, defaultExt, templateName;
  std::vector<wchar_t> file;
};

void TVelOpenDialog::CaptureBaseRecord() {
  // The show and close events belong to the real dialog only.
  SuspendedEvent<TNotifyEvent> noShow(OnShow), noClose(OnClose);
  capturingDialog = this;
  const auto clear = OnScopeEnd([] { capturingDialog = nullptr; });
  DoExecute(CaptureRecord);
}

void TVelOpenDialog::FillWideRecord(WideRecord& wide, HWND parent) {
  OPENFILENAMEW& record = wide.record;
  static_assert(sizeof(OPENFILENAMEW) == sizeof(OPENFILENAMEA), "the two records share their layout");
  record.lStructSize = sizeof(record);
  record.hwndOwner = IsWindow(captured_.hwndOwner) ? captured_.hwndOwner : parent;
  record.hInstance = captured_.hInstance;
  record.nFilterIndex = captured_.nFilterIndex;
  record.nMaxFile = captured_.nMaxFile;
  record.Flags = captured_.Flags;
  record.FlagsEx = captured_.FlagsEx;

  wide.filter = GetFilterText();
  if (!wide.filter.empty()) {
    wide.filter.append(2, L'\0');
    for (wchar_t& c : wide.filter)
      if (c == L'|') c = L'\0';
    record.lpstrFilter = wide.filter.c_str();
  }

  wide.file.assign(static_cast<size_t>(record.nMaxFile) + 2, L'\0');
  WideStrLCopy(wide.file.data(), GetFileNameText().c_str(), record.nMaxFile);
  record.lpstrFile = wide.file.data();

  wide.initialDir = GetInitialDirText();
  if (!wide.initialDir.empty()) record.lpstrInitialDir = wide.initialDir.c_str();
  wide.title = GetTitleText();
  if (!wide.title.empty()) record.lpstrTitle = wide.title.c_str();

  wide.defaultExt = GetDefaultExtText();
  if (wide.defaultExt.empty() && !(record.Flags & OFN_EXPLORER)) {
    wide.defaultExt = WideExtractFileExt(GetFileNameText());
    if (!wide.defaultExt.empty()) wide.defaultExt.erase(0, 1);
  }
  if (!wide.defaultExt.empty()) record.lpstrDefExt = wide.defaultExt.c_str();

  if (IsIntResourceName(captured_.lpTemplateName)) {
    record.lpTemplateName = reinterpret_cast<LPCWSTR>(captured_.lpTemplateName);
  } else {
    wide.templateName = AnsiToWide(captured_.lpTemplateName);
    record.lpTemplateName = wide.templateName.c_str();
  }

  // The hook carries the confirmation query and the include-item notification.
  record.Flags |= OFN_ENABLEHOOK;
  record.lpfnHook = HookProc;
  record.lCustData = reinterpret_cast<LPARAM>(this);
}

void TVelOpenDialog::TakeResult(const OPENFILENAMEW& record) {
  TakeFileNames(record);
  uint32_t options = GetOptions();
  options = (record.Flags & OFN_EXTENSIONDIFFERENT) ? (options | ofExtensionDifferent)
                                                     : (options & ~uint32_t(ofExtensionDifferent));
  options = (record.Flags & OFN_READONLY) ? (options | ofReadOnly) : (options & ~uint32_t(ofReadOnly));
  SetOptions(options);
  SetFilterIndex(static_cast<int>(record.nFilterIndex));
}

bool TVelOpenDialog::WideExecute(BOOL(WINAPI* func)(LPOPENFILENAMEW), HWND parent) {
  files_->Clear();
  CaptureBaseRecord();
  WideRecord wide;
  FillWideRecord(wide, parent);

  // The confirmation query takes the names on the way, and taking the result can be refused part-way:
  // a dialog cancelled, or one whose result cannot be taken whole, leaves the file name, the options
  // and the filter index as they were and both lists empty, as a cancel does.
  std::wstring wideFileName = fileName_;
  const std::string fileName = GetFileName();
  const uint32_t options = GetOptions();
  const int filterIndex = GetFilterIndex();
  bool taken = false;
  const auto settle = OnScopeEnd([&] {
    dialogWindow_ = nullptr;
    if (taken) return;
    // Only the lists' change handlers can fail here, and they come last: the wide name is swapped
    // back, and the 8-bit one is copied into the string that held it before, whose room assignments
    // never gave back, so FileName never reads the chosen name in its 8-bit form.
    fileName_.swap(wideFileName);
    SetFileName(fileName);
    SetOptions(options);
    SetFilterIndex(filterIndex);
    ClearFileLists();
  });
  if (!TaskModalDialog(reinterpret_cast<BOOL(WINAPI*)(void*)>(func), &wide.record)) return false;
  TakeResult(wide.record);
  taken = true;
  return true;
}

void TVelOpenDialog::TakeFileNames(const OPENFILENAMEW& record) {
  const uint32_t options = GetOptions();
  // Explorer dialogs separate the names of a multiple choice by zeros, old-style ones by spaces.
  const wchar_t separator = ((options & ofAllowMultiSelect) && (options & ofOldStyleDialog)) ? L' ' : L'\0';
  files_->Clear();
  if (!(options & ofAllowMultiSelect)) {
    const wchar_t* p = record.lpstrFile;
    SetFileNameText(ExtractStringFromStringArray(p, separator));
    files_->Add(GetFileNameText());
  } else {
    const std::vector<std::wstring> parts = ExtractStringsFromStringArray(record.lpstrFile, separator);
    if (parts.empty()) {
      files_->Add(std::wstring());
    } else if (parts.size() == 1) {
      files_->Add(parts[0]);
    } else {
      const std::wstring folder = WideAddTrailingBackslash(parts[0]);
      for (size_t i = 1; i < parts.size(); ++i) {
        const std::wstring& name = parts[i];
        const bool absolute = (!name.empty() && name[0] == L'\\') ||
                              (name.size() > 3 && name[1] == L':' && name[2] == L'\\');
        files_->Add(absolute ? name : folder + name);
      }
    }
    SetFileNameText(files_->GetItemAt(0));
  }
  Files()->Clear();
  for (int i = 0; i < files_->Count(); ++i) Files()->Add(WideToAnsi(files_->GetItemAt(i)));
}

void TVelOpenDialog::ClearFileLists() {
  // Each list is told of its clearing, and is emptied although its change handler raises: a handler
  // that refuses the change leaves each list emptied and then told only that it changed (the 8-bit
  // one inside an update bracket). The first exception travels once both are empty.
  THeldRaise held;
  held.Run([&] { files_->Clear(); });
  held.Run([&] { Files()->Clear(); });
  if (files_->Count() > 0) {
    auto* wide = static_cast<TDialogFileList*>(files_);
    wide->DropAll();
    held.Run([wide] { wide->NotifyChanged(); });
  }
  if (Files()->GetCount() > 0)
    held.Run([&] {
      TStrings* names = Files();
      names->BeginUpdate();
      const auto close = OnScopeEnd([names] { names->EndUpdate(); });
      names->Clear();
    });
  held.Raise();
}

UINT_PTR CALLBACK TVelOpenDialog::HookProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  static const wchar_t kSelf[] = L"TVelOpenDialog";
  if (msg == WM_INITDIALOG) {
    auto* record = reinterpret_cast<OPENFILENAMEW*>(lParam);
    SetPropW(dialog, kSelf, reinterpret_cast<HANDLE>(record->lCustData));
  }
  auto* self = reinterpret_cast<TVelOpenDialog*>(GetPropW(dialog, kSelf));
  if (msg == WM_DESTROY) RemovePropW(dialog, kSelf);
  if (!self) return 0;
  TMessage m{msg, wParam, lParam, 0};
  // No exception may cross the system's dialog code.
  try {
    self->DialogWndProc(dialog, m);
  } catch (...) {
    HandleWindowException(self);
  }
  return static_cast<UINT_PTR>(m.Result);
}

void TVelOpenDialog::DialogWndProc(HWND dialog, TMessage& m) {
  m.Result = 0;
  switch (m.Msg) {
    case WM_INITDIALOG:
      dialogWindow_ = dialog;
      break;
    case WM_DESTROY:
      dialogWindow_ = nullptr;
      break;
    case WM_NOTIFY: {
      if (!IsUnicodePlatform) break;
      const auto* header = reinterpret_cast<const NMHDR*>(m.LParam);
      const auto* notify = reinterpret_cast<const OFNOTIFYW*>(m.LParam);
      if (header->code == static_cast<UINT>(CDN_FILEOK)) {
        // A query that fails refuses: the dialog stays open, and the hook reports the exception.
        auto refuse = [&] {
          m.Result = 1;
          SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 1);
        };
        try {
          if (!CanCloseQuery(*notify->lpOFN)) refuse();
        } catch (...) {
          refuse();
          throw;
        }
      } else if (header->code == static_cast<UINT>(CDN_INCLUDEITEM)) {
        bool include = true;
        DoIncludeItem(*reinterpret_cast<const OFNOTIFYEXW*>(m.LParam), include);
        m.Result = include ? 1 : 0;
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, m.Result);
      }
      break;
    }
    default:
      break;
  }
}

bool TVelOpenDialog::CanCloseQuery(const OPENFILENAMEW& record) {
  TakeFileNames(record);
  // The names are the query's only: the dialog's result takes them again when it closes.
  const auto forget = OnScopeEnd([this] { ClearFileLists(); });
  bool canClose = true;
  if (OnCanClose) OnCanClose(this, canClose);
  return canClose;
}

void TVelOpenDialog::DoIncludeItem(const OFNOTIFYEXW& notify, bool& include) {
  if (IsUnicodePlatform && OnIncludeItem) OnIncludeItem(notify, include);
}

// ---- Message dialogs ------------------------------------------------------------------------

namespace {

struct ButtonEntry {
  const wchar_t* name;
  const wchar_t* caption;
  int modalResult;
};
const ButtonEntry kButtons[] = {
    {L"Yes", L"&Yes", mrYes},          {L"No", L"&No", mrNo},
    {L"OK", L"OK", mrOk},              {L"Cancel", L"Cancel", mrCancel},
    {L"Abort", L"&Abort", mrAbort},    {L"Retry", L"&Retry", mrRetry},
    {L"Ignore", L"&Ignore", mrIgnore}, {L"All", L"&All", mrAll},
    {L"NoToAll", L"N&o to All", mrNoToAll}, {L"YesToAll", L"Yes to &All", mrYesToAll},
    {L"Help", L"&Help", mrNone},
};
const wchar_t* const kMessageCaptions[] = {L"Warning", L"Error", L"Information", L"Confirm", L""};
// System icons by message type; the custom type has none.
const WORD kMessageIcons[] = {32515 /* IDI_EXCLAMATION */, 32513 /* IDI_HAND */, 32516 /* IDI_ASTERISK */,
                             32514 /* IDI_QUESTION */, 0};

// Layout of the box in dialog units (horizontal: quarters of the average character width,
// vertical: eighths of the character height).
constexpr int kMarginX = 8, kMarginY = 8;
constexpr int kSpacingX = 10, kSpacingY = 10;
constexpr int kButtonWidth = 50, kButtonHeight = 14, kButtonSpacing = 4;
constexpr int kIconSize = 32;
// The size NONCLIENTMETRICSA had before Windows Vista, which every version accepts.
constexpr UINT kNonClientMetricsSize = 340;

}  // namespace

std::wstring GetMessageCaption(unsigned type) {
  const unsigned t = type & 0x7F;
  if (t >= sizeof kMessageCaptions / sizeof kMessageCaptions[0])
    throw EVelInternalError("Unexpected MsgType in GetMessageCaption.");
  return kMessageCaptions[t];
}

std::wstring GetButtonCaption(unsigned button) {
  const unsigned b = button & 0x7F;
  if (b >= sizeof kButtons / sizeof kButtons[0]) throw EVelInternalError("Unexpected MsgDlgBtn in GetButtonCaption.");
  return kButtons[b].caption;
}

std::wstring MessageDialogText(const std::wstring& title, const std::wstring& message,
                               const std::wstring& buttonCaptions) {
  const std::wstring divider = std::wstring(27, L'-') + L"\r\n";
  return divider + title + L"\r\n" + divider + message + L"\r\n" + divider + buttonCaptions + L"\r\n" + divider;
}

// ---- The message form -----------------------------------------------------------------------

void TVelMessageForm::Create(TComponent* owner) {
  inherited::Create(owner);
  NONCLIENTMETRICSA metrics = {};
  metrics.cbSize = kNonClientMetricsSize;
  if (SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, 0, &metrics, 0))
    GetFont()->SetHandle(CreateFontIndirectA(&metrics.lfMessageFont));
}

std::wstring TVelMessageForm::FormText() {
  std::wstring captions;
  for (int i = 0; i < ComponentCount(); ++i)
    if (auto* button = dynamic_cast<TVelButton*>(Components(i))) captions += button->GetCaptionText() + L"   ";
  captions = WideStringReplace(captions, L"&", L"", wrfReplaceAll, false);
  return MessageDialogText(GetCaptionText(), Message ? Message->GetCaptionText() : std::wstring(), captions);
}

void TVelMessageForm::HandleKeyDown(TObject*, WORD& key, int shift) {
  if (key == 'C' && (shift & (ssShift | ssAlt | ssCtrl)) == ssCtrl) {
    MessageBeep(0);
    VelClipboardInstance()->SetAsWideText(FormText());
  }
}

namespace {
// The screen's device context with `font` selected, both given back on every exit.
struct ScreenDCWithFont {
  explicit ScreenDCWithFont(HFONT font) : dc(GetDC(nullptr)), oldFont(SelectObject(dc, font)) {}
  ~ScreenDCWithFont() {
    SelectObject(dc, oldFont);
    ReleaseDC(nullptr, dc);
  }
  ScreenDCWithFont(const ScreenDCWithFont&) = delete;
  ScreenDCWithFont& operator=(const ScreenDCWithFont&) = delete;
  HDC dc;
  HGDIOBJ oldFont;
};
}  // namespace

// The steps that build a message box; a friend of the form for its handlers.
class MessageFormBuilder {
 public:
  // Pixel sizes of the box's parts, from the average character of the form's font.
  struct Layout {
    int marginX = 0, marginY = 0, spacingX = 0, spacingY = 0;
    int buttonWidth = 0, buttonHeight = 0, buttonSpacing = 0, buttonCount = 0;
    RECT text = {0, 0, 0, 0};  // the message's wrapped extent from (0, 0)
    int iconTextWidth = 0, iconTextHeight = 0, groupWidth = 0, clientWidth = 0, clientHeight = 0;
  };

  static void SetUpForm(TVelMessageForm* form) {
    form->SetBorderStyle(bsDialog);  // first: the border style remakes the window's parameters
    form->SetBiDiMode(Application->GetBiDiMode());
    form->SetKeyPreview(true);
    form->SetPosition(poDesigned);
    form->OnKeyDown = TKeyEvent(form, &TVelMessageForm::HandleKeyDown);
  }

  static Layout Measure(TVelMessageForm* form, const std::wstring& msg, TMsgDlgButtons buttons, bool withIcon) {
    Layout l;
    {
      ScreenDCWithFont dc(form->GetFont()->GetHandle());
      l = MeasureOn(dc.dc, form->DrawTextBiDiModeFlagsReadingOnly(), msg, buttons);
    }

    l.iconTextWidth = l.text.right;
    l.iconTextHeight = l.text.bottom;
    if (withIcon) {
      l.iconTextWidth += kIconSize + l.spacingX;
      l.iconTextHeight = std::max<int>(l.iconTextHeight, kIconSize);
    }
    l.groupWidth = l.buttonCount ? l.buttonCount * l.buttonWidth + (l.buttonCount - 1) * l.buttonSpacing : 0;
    l.clientWidth = std::max(l.iconTextWidth, l.groupWidth) + 2 * l.marginX;
    l.clientHeight = l.iconTextHeight + l.buttonHeight + l.spacingY + 2 * l.marginY;
    return l;
  }

  static void PlaceForm(TVelMessageForm* form, const Layout& l, const std::wstring& title) {
    form->SetClientSize(l.clientWidth, l.clientHeight);
    form->SetLeft(GetSystemMetrics(SM_CXSCREEN) / 2 - form->GetWidth() / 2);
    form->SetTop(GetSystemMetrics(SM_CYSCREEN) / 2 - form->GetHeight() / 2);
    form->SetCaptionText(title);
  }

  static void AddIcon(TVelMessageForm* form, const Layout& l, WORD icon) {
    auto* image = New<TVelImage>(form);
    image->SetName("Image");
    image->SetParent(form);
    image->GetPicture()->Icon()->SetHandle(LoadIconW(nullptr, MAKEINTRESOURCEW(icon)));
    // The icon goes to the side the text starts from, so a mirrored label never covers it.
    const int left = form->UseRightToLeftAlignment() ? l.clientWidth - l.marginX - kIconSize : l.marginX;
    image->SetBounds(left, l.marginY, kIconSize, kIconSize);
  }

  static void AddMessageLabel(TVelMessageForm* form, const Layout& l, const std::wstring& msg) {
    auto* label = New<TVelLabel>(form);
    label->SetName("Message");
    label->SetParent(form);
    label->SetWordWrap(true);
    label->SetAutoSize(false);
    label->SetCaptionText(msg);
    label->SetBiDiMode(form->GetBiDiMode());
    int left = l.iconTextWidth - l.text.right + l.marginX;
    if (label->UseRightToLeftAlignment()) left = l.clientWidth - left - l.text.right;
    label->SetBounds(left, l.marginY, l.text.right, l.text.bottom);
    form->Message = label;
  }

  static void AddButtons(TVelMessageForm* form, const Layout& l, TMsgDlgButtons buttons, TMsgDlgBtn defaultButton) {
    const TMsgDlgBtn cancelButton = (buttons & MsgDlgButton(mbCancel)) ? mbCancel
                                    : (buttons & MsgDlgButton(mbNo))   ? mbNo
                                                                        : mbOK;
    int x = (l.clientWidth - l.groupWidth) / 2;
    for (unsigned b = 0; b < sizeof kButtons / sizeof kButtons[0]; ++b) {
      if (!(buttons & (1u << b))) continue;
      auto* button = New<TVelButton>(form);
      button->SetName(WideToAnsi(kButtons[b].name));
      button->SetParent(form);
      button->SetCaptionText(kButtons[b].caption);
      button->SetModalResult(kButtons[b].modalResult);
      if (b == mbHelp) button->OnClick = TNotifyEvent(form, &TVelMessageForm::HandleHelp);
      if (b == defaultButton) {
        button->SetDefault(true);
        form->SetActiveControl(button);
      }
      if (b == cancelButton) button->SetCancel(true);
      button->SetBounds(x, l.iconTextHeight + l.marginY + l.spacingY, l.buttonWidth, l.buttonHeight);
      x += l.buttonWidth + l.buttonSpacing;
    }
  }

 private:
  // The sizes that come from text: dialog units, button captions and the wrapped message, with
  // `readingFlag` (DT_RTLREADING or 0) in every measurement.
  static Layout MeasureOn(HDC dc, UINT readingFlag, const std::wstring& msg, TMsgDlgButtons buttons) {
    static const wchar_t kAlphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE extent = {0, 0};
    GetTextExtentPointW(dc, kAlphabet, 52, &extent);
    TEXTMETRICA metrics = {};
    GetTextMetricsA(dc, &metrics);
    const int charWidth = ((extent.cx / 26) + 1) / 2;
    const int charHeight = metrics.tmHeight;

    Layout l;
    l.marginX = MulDiv(kMarginX, charWidth, 4);
    l.marginY = MulDiv(kMarginY, charHeight, 8);
    l.spacingX = MulDiv(kSpacingX, charWidth, 4);
    l.spacingY = MulDiv(kSpacingY, charHeight, 8);
    l.buttonWidth = MulDiv(kButtonWidth, charWidth, 4);
    for (unsigned b = 0; b < sizeof kButtons / sizeof kButtons[0]; ++b) {
      if (!(buttons & (1u << b))) continue;
      ++l.buttonCount;
      RECT r = {0, 0, 0, 0};
      WideDrawText(dc, kButtons[b].caption, -1, &r, DT_CALCRECT | DT_LEFT | DT_SINGLELINE | readingFlag);
      l.buttonWidth = std::max<int>(l.buttonWidth, r.right - r.left + 8);
    }
    l.buttonHeight = MulDiv(kButtonHeight, charHeight, 8);
    l.buttonSpacing = MulDiv(kButtonSpacing, charWidth, 4);

    l.text = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN) / 2, 0};
    WideDrawText(dc, msg.c_str(), static_cast<int>(msg.size()), &l.text,
                 DT_EXPANDTABS | DT_CALCRECT | DT_WORDBREAK | readingFlag);
    return l;
  }
};

TVelMessageForm* CreateWideMessageDialog(const std::wstring& msg, TMsgDlgType type, TMsgDlgButtons buttons,
                                         TMsgDlgBtn defaultButton) {
  // Checked first: a bad value leaves no half-built form behind.
  // The caption table reads the low 7 bits; the dialog takes only the types themselves (0x80 to 0x84
  // would pass the mask and index the icon table beyond its end).
  if (type >= sizeof kMessageIcons / sizeof kMessageIcons[0])
    throw EVelInternalError("Unexpected MsgType in GetMessageCaption.");
  const std::wstring title = GetMessageCaption(type);
  for (unsigned b = 0; b < 16; ++b)
    if (buttons & (1u << b)) GetButtonCaption(b);

  using B = MessageFormBuilder;
  const WORD icon = kMessageIcons[type];
  auto* form = TCustomForm::CreateNew<TVelMessageForm>(Application);
  try {
    B::SetUpForm(form);
    const B::Layout layout = B::Measure(form, msg, buttons, icon != 0);
    B::PlaceForm(form, layout, type == mtCustom ? VelApplication->GetTitleText() : title);
    if (icon) B::AddIcon(form, layout, icon);
    B::AddMessageLabel(form, layout, msg);
    B::AddButtons(form, layout, buttons, defaultButton);
  } catch (...) {
    form->Free();
    throw;
  }
  return form;
}

void TVelMessageForm::HandleHelp(TObject*) { Application->HelpContext(HelpContext); }

int RunWideMessageDialog(TVelMessageForm* form, int helpContext, int x, int y, const std::wstring& helpFile) {
  const auto done = OnScopeEnd([form] { form->Free(); });
  form->HelpContext = helpContext;
  form->HelpFile = WideToAnsi(helpFile);
  if (x >= 0) form->SetLeft(x);
  if (y >= 0) form->SetTop(y);
  if (x < 0 && y < 0) form->SetPosition(poScreenCenter);
  return form->ShowModal();
}

int ShowWideMessageDialogPosHelp(const std::wstring& msg, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext,
                                 int x, int y, const std::wstring& helpFile) {
  const TMsgDlgBtn defaultButton = (buttons & MsgDlgButton(mbOK))    ? mbOK
                                   : (buttons & MsgDlgButton(mbYes)) ? mbYes
                                                                     : mbRetry;
  return RunWideMessageDialog(CreateWideMessageDialog(msg, type, buttons, defaultButton), helpContext, x, y, helpFile);
}

int ShowWideMessageDialogPos(const std::wstring& msg, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext,
                             int x, int y) {
  return ShowWideMessageDialogPosHelp(msg, type, buttons, helpContext, x, y, std::wstring());
}

int ShowWideMessagePos(const std::wstring& msg, int x, int y) {
  return ShowWideMessageDialogPos(msg, mtCustom, MsgDlgButton(mbOK), 0, x, y);
}

int ShowWideMessage(const std::wstring& msg) { return ShowWideMessagePos(msg, -1, -1); }
