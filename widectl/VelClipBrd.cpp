// The wide clipboard.
#include "VelClipBrd.h"
#include "VelScope.h"

#include <memory>

#include "VelSystem.h"

// Puts wide text on the clipboard in both its 8-bit and UTF-16 forms within one open session, and
// hands out a single clipboard object made on first use.
UI_IMPLEMENT_CLASS(TVelClipboard, ui::TClipboard, nullptr, nullptr, nullptr, nullptr)

void TVelClipboard::SetAsWideText(const std::wstring& value) {
  Open();
  // Close runs on every exit, also when a setter raises.
  const auto close = OnScopeEnd([this] { Close(); });
  SetAsText(WideToAnsi(value));
  // The byte count includes the terminating null character.
  SetBuffer(CF_UNICODETEXT, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
}

TVelClipboard* VelClipboardInstance() {
  static std::unique_ptr<TVelClipboard> instance;
  if (!instance) instance.reset(new TVelClipboard);
  return instance.get();
}
