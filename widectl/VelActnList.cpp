// Wide actions, their per-action storage, the wide link classes and the hooks of the controls.
#include "VelActnList.h"

#include "VelControls.h"
#include "VelScope.h"
#include "VelSysUtils.h"
#include "uicomctrls.h"
#include "uifiler.h"
#include "uistdctrls.h"

using namespace ui;

namespace {

// Caption and Hint are published as wide properties whose accessors go through the action's
// helper, so streaming reads and writes the wide texts rather than their ANSI forms.
std::vector<TPropInfo> VelActionProps() {
  return {prop::WStr("Caption", &TVelAction::GetCaptionText, &TVelAction::SetCaptionText),
          prop::WStr("Hint", &TVelAction::GetHintText, &TVelAction::SetHintText)};
}

}  // namespace

// The helper has no factory of its own; ActionWideHelper makes it with New, owned by its action.
// Each wide link class gets a default factory so it can be made from its class info.
UI_IMPLEMENT_CLASS(TCustomActionHelper, TComponent, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelAction, TAction, DefaultFactory<TVelAction>, VelActionProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelControlActionLink, TControlActionLink, DefaultFactory<TVelControlActionLink>, nullptr, nullptr,
                   nullptr)
UI_IMPLEMENT_CLASS(TVelWinControlActionLink, TWinControlActionLink, DefaultFactory<TVelWinControlActionLink>, nullptr,
                   nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelButtonActionLink, TButtonActionLink, DefaultFactory<TVelButtonActionLink>, nullptr, nullptr,
                   nullptr)
UI_IMPLEMENT_CLASS(TVelListViewActionLink, TListViewActionLink, DefaultFactory<TVelListViewActionLink>, nullptr,
                   nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelSpeedButtonActionLink, TSpeedButtonActionLink, DefaultFactory<TVelSpeedButtonActionLink>,
                   nullptr, nullptr, nullptr)

namespace {
// Registers TVelAction's class info during this module's static initialization, before any code
// that looks the class up can run.
struct Registered {
  Registered() { RegisterClass(&TVelAction::StaticClassInfo); }
} registered;
}  // namespace

// ---- Storage --------------------------------------------------------------------------------

bool TCustomActionHelper::SettingNewCaption() const {
  // True only while a Write of the caption is under way and the action's ANSI caption has not yet
  // become the new ANSI form. This is the span in which the links are told of the change.
  return captionText_.settingNew && Action->GetCaption() != captionText_.newAnsi;
}
bool TCustomActionHelper::SettingNewHint() const {
  return hintText_.settingNew && Action->GetHint() != hintText_.newAnsi;
}

// During a write whose ANSI form has not landed, the text from before the write is given.
// Otherwise SyncWideText squares the stored wide text with the current ANSI one, so an ANSI-only
// change made elsewhere is still seen.
std::wstring TCustomActionHelper::Read(Text& t, const std::string& current) {
  if (t.settingNew && current != t.newAnsi) return t.oldWide;
  return SyncWideText(t.wide, current);
}

void TCustomActionHelper::Write(Text& t, const std::wstring& value, const std::string& current,
                                const std::function<void(const std::string&)>& setter) {
  // Taken before settingNew is raised, so Read gives the wide text as it stood before this write.
  t.oldWide = Read(t, current);
  // Read compares the action's ANSI text with this to tell whether the new text has landed yet.
  t.newAnsi = WideToAnsi(value);
  t.settingNew = true;
  // Lowers the flag on every exit, also when the setter or a link raises; otherwise Read would
  // keep giving oldWide after a failed write.
  const auto lower = OnScopeEnd([&t] { t.settingNew = false; });
  // The links see the old wide text while they decide whether the client shows the action's text,
  // and give the client the new one. An empty step (made when only the wide form changes) leaves
  // the client empty, so the old text is forgotten for the step that follows.
  SetSyncedWideText(value, t.wide, current, [&](const std::string& s) {
    setter(s);
    // Only an empty step toward a non-empty text clears it; setting an empty text itself leaves
    // oldWide as it was.
    if (s.empty() && !t.newAnsi.empty()) t.oldWide.clear();
  });
}

// Caption and hint share Read and Write, each with its own Text record. The action's ANSI setter
// runs inside SetSyncedWideText so the links see the pending state.
std::wstring TCustomActionHelper::GetCaption() { return Read(captionText_, Action->GetCaption()); }
void TCustomActionHelper::SetCaption(const std::wstring& value) {
  Write(captionText_, value, Action->GetCaption(), [this](const std::string& s) { Action->SetCaption(s); });
}
std::wstring TCustomActionHelper::GetHint() { return Read(hintText_, Action->GetHint()); }
void TCustomActionHelper::SetHint(const std::wstring& value) {
  Write(hintText_, value, Action->GetHint(), [this](const std::string& s) { Action->SetHint(s); });
}

// ---- Routines on actions --------------------------------------------------------------------

bool IsWideAction(TBasicAction* action) { return dynamic_cast<IVelWideAction*>(action) != nullptr; }

// A null action raises; an action that is not wide gives null, so callers fall back to the ANSI
// text. The first helper among the action's components is reused, so even a read makes the helper
// at most once.
TCustomActionHelper* ActionWideHelper(TCustomAction* action) {
  if (!action) throw EAssertionFailed("VEL Internal Error: ActionWideHelper needs an action (widectl/VelActnList).");
  if (!IsWideAction(action)) return nullptr;
  for (int i = 0; i < action->ComponentCount(); ++i)
    if (auto* helper = dynamic_cast<TCustomActionHelper*>(action->Components(i))) return helper;
  // Owned by the action, so the helper is freed with it; Action is set before any caller can read
  // through it.
  auto* helper = New<TCustomActionHelper>(action);
  helper->Action = action;
  return helper;
}

// The helper's reading comes first; an action that is not wide has only its ANSI caption, widened
// here.
std::wstring WideActionCaption(TCustomAction* action) {
  if (TCustomActionHelper* helper = ActionWideHelper(action)) return helper->GetCaption();
  return AnsiToWide(action->GetCaption());
}
std::wstring WideActionHint(TCustomAction* action) {
  if (TCustomActionHelper* helper = ActionWideHelper(action)) return helper->GetHint();
  return AnsiToWide(action->GetHint());
}
void SetWideActionCaption(TCustomAction* action, const std::wstring& value) {
  if (TCustomActionHelper* helper = ActionWideHelper(action))
    helper->SetCaption(value);
  else
    action->SetCaption(WideToAnsi(value));
}
void SetWideActionHint(TCustomAction* action, const std::wstring& value) {
  if (TCustomActionHelper* helper = ActionWideHelper(action))
    helper->SetHint(value);
  else
    action->SetHint(WideToAnsi(value));
}
// The links pass the ANSI value widened as the default. While a caption write is pending, the
// helper's pending wide caption is given instead, so the client gets every character, not the code
// page's round trip.
std::wstring WideActionNewCaption(TCustomAction* action, const std::wstring& defaultValue) {
  TCustomActionHelper* helper = ActionWideHelper(action);
  return helper && helper->SettingNewCaption() ? helper->WideCaptionPending() : defaultValue;
}
std::wstring WideActionNewHint(TCustomAction* action, const std::wstring& defaultValue) {
  TCustomActionHelper* helper = ActionWideHelper(action);
  return helper && helper->SettingNewHint() ? helper->WideHintPending() : defaultValue;
}

// ---- TVelAction -----------------------------------------------------------------------------

std::wstring TVelAction::GetCaptionText() const { return WideActionCaption(const_cast<TVelAction*>(this)); }
// Both accessors go through the free functions. The getters cast away const because a read may
// make the helper.
void TVelAction::SetCaptionText(const std::wstring& value) { SetWideActionCaption(this, value); }
std::wstring TVelAction::GetHintText() const { return WideActionHint(const_cast<TVelAction*>(this)); }
void TVelAction::SetHintText(const std::wstring& value) { SetWideActionHint(this, value); }

void CopyWideActionText(TCustomAction* target, TPersistent* source) {
  // Through the wide storage: the ANSI forms would lose what the code page cannot hold, and a target
  // whose own wide text has the same ANSI form would keep its own.
  if (auto* action = As<TCustomAction>(source)) {
    SetWideActionCaption(target, WideActionCaption(action));
    SetWideActionHint(target, WideActionHint(action));
  } else if (auto* control = As<TControl>(source)) {
    SetWideActionCaption(target, WideGetControlText(control));
    SetWideActionHint(target, WideGetControlHint(control));
  }
}

// After the inherited properties, the wide forms are defined for this action so they are filed
// alongside the ANSI ones.
void TVelAction::DefineProperties(TFiler* filer) {
  inherited::DefineProperties(filer);
  DefineWidePropertyFilers(filer, this);
}

// Copied after the inherited Assign, so the ANSI copy cannot replace the wide texts afterwards.
void TVelAction::Assign(TPersistent* source) {
  inherited::Assign(source);
  CopyWideActionText(this, source);
}

// ---- Hooks of the controls ------------------------------------------------------------------

TClass ChooseWideActionLinkClass(TControl* control, TClass baseLinkClass) {
  // Tested from the most particular class down; a control matching more than one test gets the
  // link of the first.
  TClass chosen;
  if (dynamic_cast<TCustomListView*>(control))
    chosen = &TVelListViewActionLink::StaticClassInfo;
  else if (dynamic_cast<TSpeedButton*>(control))
    chosen = &TVelSpeedButtonActionLink::StaticClassInfo;
  else if (dynamic_cast<TButtonControl*>(control))
    chosen = &TVelButtonActionLink::StaticClassInfo;
  else if (dynamic_cast<TWinControl*>(control))
    chosen = &TVelWinControlActionLink::StaticClassInfo;
  else
    chosen = &TVelControlActionLink::StaticClassInfo;
  // The chosen link must have the control's own link class as its direct parent, not merely as
  // some ancestor; otherwise this raises instead of giving a link of another family.
  if (chosen->Parent != baseLinkClass)
    throw EAssertionFailed("VEL Internal Error: the wide action link does not derive from the control's link class.");
  return chosen;
}

// Only wide custom actions apply. With checkDefaults, the caption is taken only when the control's
// text is empty or equals its name. For example, an edit named Edit1 showing "Edit1" takes the
// action's caption. The hint is taken only when the control has none; without checkDefaults, both
// are overwritten.
void ApplyWideActionText(TControl* control, TObject* sender, bool checkDefaults) {
  auto* action = As<TCustomAction>(sender);
  if (!action || !IsWideAction(action)) return;
  const std::wstring text = WideGetControlText(control);
  if (!checkDefaults || text.empty() || text == AnsiToWide(control->GetName()))
    WideSetControlText(control, WideActionCaption(action));
  if (!checkDefaults || WideGetControlHint(control).empty()) WideSetControlHint(control, WideActionHint(action));
}

// ---- Link classes ---------------------------------------------------------------------------

#define VEL_IMPLEMENT_WIDE_LINK(Name)                                                                  \
  bool Name::IsCaptionLinked() {                                                                       \
    return inherited::IsCaptionLinked() && WideActionCaption(CustomAction()) == WideGetControlText(client_); \
  }                                                                                                    \
  bool Name::IsHintLinked() {                                                                          \
    return inherited::IsHintLinked() && WideActionHint(CustomAction()) == WideGetControlHint(client_);  \
  }                                                                                                    \
  void Name::SetCaption(const std::string& v) {                                                        \
    if (IsCaptionLinked()) WideSetControlText(client_, WideActionNewCaption(CustomAction(), AnsiToWide(v))); \
  }                                                                                                    \
  void Name::SetHint(const std::string& v) {                                                           \
    if (IsHintLinked()) WideSetControlHint(client_, WideActionNewHint(CustomAction(), AnsiToWide(v)));  \
  }
// Each link counts caption and hint as linked only when the inherited test passes and the wide
// texts also match. A client whose text has the same ANSI form but other wide characters is
// therefore left alone, and SetCaption and SetHint give it the pending wide text.
VEL_IMPLEMENT_WIDE_LINK(TVelControlActionLink)
VEL_IMPLEMENT_WIDE_LINK(TVelWinControlActionLink)
VEL_IMPLEMENT_WIDE_LINK(TVelButtonActionLink)
VEL_IMPLEMENT_WIDE_LINK(TVelListViewActionLink)
VEL_IMPLEMENT_WIDE_LINK(TVelSpeedButtonActionLink)
#undef VEL_IMPLEMENT_WIDE_LINK
