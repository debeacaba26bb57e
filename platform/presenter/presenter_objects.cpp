/*
 * Exposes an automation object tree over opened decks. Application hands out its single
 * Presentations collection, whose Open loads a file with LoadDeck and keeps each Presentation.
 * Presentation hands out Slides and Slide objects, and a Slide exports one slide as a metafile
 * through ExportSlide. Slides and Slide hold a reference on their Presentation, and every call
 * they get first checks whether it was closed. Test controls can delay exports or force failures
 * at chosen points.
 */
#include "presenter_objects.h"

#include <cmath>

#include "slide_painter.h"
#include "test_controls.h"

namespace presenter {
namespace {

// A forced export delay longer than this is cut to it, so a mistyped control cannot hang a run.
constexpr DWORD kMaxExportDelayMs = 60000;
// Pixels per inch of an export whose size the caller left out.
constexpr double kDefaultExportDpi = 96;

// Turns the loaders' UTF-8 error texts into wide text for error messages; a conversion that fails
// gives an empty string rather than failing the call.
std::wstring WidenUtf8(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), &w[0], n);
  return w;
}

// Ids are shared between classes: kIdName serves both Application and Presentation, and kIdCount
// both collections, so each class's Members list decides which ids it answers.
enum : DISPID {
  kIdPresentations = 1, kIdName, kIdVersion, kIdQuit,
  kIdCount = 10, kIdOpen,
  kIdSlides = 20, kIdClose, kIdFullName,
  kIdExport = 30, kIdSlideIndex, kIdSlideNumber,
};

// The error that every call on a closed Presentation, and on its Slides and Slide objects,
// returns.
HRESULT ClosedError(EXCEPINFO* excep) { return RaiseError(excep, E_FAIL, L"Object does not exist."); }

}  // namespace

// ---------------------------------------------------------------- Application

Application::Application(DWORD mainThread) : mainThread_(mainThread), presentations_(new Presentations) {}

Application::~Application() { presentations_->Release(); }

const std::vector<Member>& Application::Members() const {
  static const std::vector<Member> m = {
      {L"Presentations", kIdPresentations, {}}, {L"Name", kIdName, {}}, {L"Version", kIdVersion, {}}, {L"Quit", kIdQuit, {}}};
  return m;
}

std::wstring Application::JournalName() const { return L"Application"; }

HRESULT Application::Call(DISPID id, const std::vector<VARIANT*>&, VARIANT* result, EXCEPINFO*) {
  switch (id) {
    case kIdPresentations:
      presentations_->AddRef();
      return ReturnObject(result, presentations_);
    case kIdName:
      return ReturnString(result, L"Tevarnic presentation stand-in");
    case kIdVersion:
      return ReturnString(result, L"1.0");
    // Quit and any other id land here: the quit request is posted to the main thread rather than
    // acted on now, so this call returns before the application stops.
    default:
      PostThreadMessageW(mainThread_, kQuitRequestMessage, 0, 0);
      return S_OK;
  }
}

// ---------------------------------------------------------------- Presentations

Presentations::~Presentations() {
  // Each presentation is detached before the collection drops its reference, since callers may
  // still hold it after the collection is gone.
  for (Presentation* p : open_) {
    p->Detach();
    p->Release();
  }
}

const std::vector<Member>& Presentations::Members() const {
  static const std::vector<Member> m = {{L"Item", DISPID_VALUE, {L"Index"}},
                                        {L"Count", kIdCount, {}},
                                        {L"Open", kIdOpen, {L"FileName", L"ReadOnly", L"Untitled", L"WithWindow"}}};
  return m;
}

std::wstring Presentations::JournalName() const { return L"Presentations"; }

// Drops the collection's reference to p and shifts later presentations down, so Item numbers after
// it fall by one; a pointer not in the list is ignored.
void Presentations::Remove(Presentation* p) {
  for (size_t i = 0; i < open_.size(); i++)
    if (open_[i] == p) {
      open_.erase(open_.begin() + ptrdiff_t(i));
      p->Release();
      return;
    }
}

// Count and Open are handled by id; anything else is taken as Item, the default member, with a
// one-based index: Item(1) is open_[0].
HRESULT Presentations::Call(DISPID id, const std::vector<VARIANT*>& args, VARIANT* result, EXCEPINFO* excep) {
  if (id == kIdCount) return ReturnLong(result, long(open_.size()));
  if (id == kIdOpen) return Open(args, result, excep);
  long i = 0;
  if (!ArgumentToLong(args[0], i) || i < 1 || size_t(i) > open_.size())
    return RaiseError(excep, DISP_E_BADINDEX, L"Presentations.Item : Integer out of range.");
  open_[size_t(i - 1)]->AddRef();
  return ReturnObject(result, open_[size_t(i - 1)]);
}

HRESULT Presentations::Open(const std::vector<VARIANT*>& args, VARIANT* result, EXCEPINFO* excep) {
  std::wstring file;
  if (!ArgumentToString(args[0], file) || file.empty())
    return RaiseError(excep, DISP_E_TYPEMISMATCH, L"Presentations.Open : FileName is required.");
  if (TestControl(L"FailOpen"))
    return RaiseError(excep, E_FAIL, L"Presentations.Open : " + file + L" could not be opened: forced failure.");
  // The first call gives the buffer size including the terminator. The second gives the length
  // without it, so a result at or above the first size means the name did not fit and is refused;
  // resize then drops the terminator.
  const DWORD needed = GetFullPathNameW(file.c_str(), 0, nullptr, nullptr);
  std::wstring full(needed ? needed : 1, L'\0');
  const DWORD got = needed ? GetFullPathNameW(file.c_str(), needed, &full[0], nullptr) : 0;
  if (!got || got >= needed)
    return RaiseError(excep, E_FAIL, L"Presentations.Open : " + file + L" is not a valid file name.");
  full.resize(got);
  Deck deck;
  std::string why;
  if (!LoadDeck(full, deck, why))
    return RaiseError(excep, E_FAIL, L"Presentations.Open : " + full + L" could not be opened: " + WidenUtf8(why) + L".");
  // A nonzero Untitled names the presentation by its place in the list, e.g. the third open one is
  // Presentation3; otherwise the name is the file part of the full path.
  long untitled = 0;
  ArgumentToLong(args[2], untitled);
  const size_t slash = full.find_last_of(L"\\/");
  std::wstring name = untitled ? L"Presentation" + std::to_wstring(open_.size() + 1)
                               : slash == std::wstring::npos ? full : full.substr(slash + 1);
  const size_t count = deck.slides.size();
  // The list keeps one reference, released by Remove or the destructor; the AddRef below is the
  // caller's, handed out through ReturnObject.
  Presentation* p = new Presentation(this, std::move(deck), full, name);
  open_.push_back(p);
  p->AddRef();
  Journal(L"  opened " + name + L" slides=" + std::to_wstring(count));
  return ReturnObject(result, p);
}

// ---------------------------------------------------------------- Presentation

Presentation::Presentation(Presentations* owner, Deck deck, std::wstring fullName, std::wstring name)
    : owner_(owner), deck_(std::move(deck)), fullName_(std::move(fullName)), name_(std::move(name)) {}

const std::vector<Member>& Presentation::Members() const {
  static const std::vector<Member> m = {
      {L"Slides", kIdSlides, {}}, {L"Close", kIdClose, {}}, {L"Name", kIdName, {}}, {L"FullName", kIdFullName, {}}};
  return m;
}

std::wstring Presentation::JournalName() const { return L"Presentation"; }

HRESULT Presentation::Call(DISPID id, const std::vector<VARIANT*>&, VARIANT* result, EXCEPINFO* excep) {
  if (closed_) return ClosedError(excep);
  switch (id) {
    case kIdSlides:
      // A new collection on each call; it holds a reference on this presentation, so the deck
      // stays alive as long as any Slides or Slide object does.
      return ReturnObject(result, new Slides(this));
    case kIdClose: {
      // Marked closed first, so any later call on this object, its Slides or its Slide objects
      // fails even while callers still hold references.
      closed_ = true;
      // The collection's reference may be the last one: stay alive until this call returns.
      AddRef();
      if (owner_) owner_->Remove(this);
      Release();
      return S_OK;
    }
    case kIdName:
      return ReturnString(result, name_);
    default:
      return ReturnString(result, fullName_);
  }
}

// ---------------------------------------------------------------- Slides

Slides::Slides(Presentation* p) : presentation_(p) { presentation_->AddRef(); }
Slides::~Slides() { presentation_->Release(); }

const std::vector<Member>& Slides::Members() const {
  static const std::vector<Member> m = {{L"Item", DISPID_VALUE, {L"Index"}}, {L"Count", kIdCount, {}}};
  return m;
}

std::wstring Slides::JournalName() const { return L"Slides"; }

HRESULT Slides::Call(DISPID id, const std::vector<VARIANT*>& args, VARIANT* result, EXCEPINFO* excep) {
  if (presentation_->closed()) return ClosedError(excep);
  const long n = long(presentation_->deck().slides.size());
  if (id == kIdCount) return ReturnLong(result, n);
  long i = 0;
  if (!ArgumentToLong(args[0], i)) return RaiseError(excep, DISP_E_TYPEMISMATCH, L"Slides.Item : Invalid index.");
  if (i < 1 || i > n)
    return RaiseError(excep, DISP_E_BADINDEX,
                      L"Slides.Item : Integer " + std::to_wstring(i) + L" is out of range (1 to " + std::to_wstring(n) +
                          L").");
  // The slide keeps the one-based index it was asked for; Export turns it into the zero-based
  // slide position.
  return ReturnObject(result, new Slide(presentation_, i));
}

// ---------------------------------------------------------------- Slide

Slide::Slide(Presentation* p, long index) : presentation_(p), index_(index) { presentation_->AddRef(); }
Slide::~Slide() { presentation_->Release(); }

const std::vector<Member>& Slide::Members() const {
  static const std::vector<Member> m = {
      {L"Export", kIdExport, {L"FileName", L"FilterName", L"ScaleWidth", L"ScaleHeight"}},
      {L"SlideIndex", kIdSlideIndex, {}},
      {L"SlideNumber", kIdSlideNumber, {}}};
  return m;
}

std::wstring Slide::JournalName() const { return L"Slide(" + std::to_wstring(index_) + L")"; }

HRESULT Slide::Call(DISPID id, const std::vector<VARIANT*>& args, VARIANT* result, EXCEPINFO* excep) {
  if (presentation_->closed()) return ClosedError(excep);
  if (id == kIdExport) return Export(args, excep);
  // SlideIndex and SlideNumber both return the same one-based index.
  return ReturnLong(result, index_);
}

HRESULT Slide::Export(const std::vector<VARIANT*>& args, EXCEPINFO* excep) {
  std::wstring file, filter;
  if (!ArgumentToString(args[0], file) || file.empty())
    return RaiseError(excep, DISP_E_TYPEMISMATCH, L"Slide.Export : FileName is required.");
  // Without a FilterName the filter is the file's extension, matched ignoring case: out.EMF gives
  // EMF, and a name with no dot gives an empty filter that is refused below.
  if (!ArgumentToString(args[1], filter)) {
    const size_t dot = file.find_last_of(L'.');
    filter = dot == std::wstring::npos ? std::wstring() : file.substr(dot + 1);
  }
  MetafileFormat format;
  if (_wcsicmp(filter.c_str(), L"emf") == 0) format = MetafileFormat::Emf;
  else if (_wcsicmp(filter.c_str(), L"wmf") == 0) format = MetafileFormat::Wmf;
  else
    return RaiseError(excep, E_INVALIDARG, L"Slide.Export : the filter \"" + filter + L"\" is not supported.");
  const Deck& deck = presentation_->deck();
  long w = 0, h = 0;
  const bool hasW = ArgumentToLong(args[2], w), hasH = ArgumentToLong(args[3], h);
  // A missing side keeps the slide's aspect ratio; both missing give the slide's size at 96 dpi.
  if (!hasW && !hasH) {
    w = long(std::lround(deck.cx * kDefaultExportDpi / kEmuPerInch));
    h = long(std::lround(deck.cy * kDefaultExportDpi / kEmuPerInch));
  } else if (!hasH) {
    // For a 9144000 x 6858000 EMU slide, width 1920 alone gives height round(1920 x 6858000 /
    // 9144000) = 1440; with no sizes at all, 9144000 x 96 / 914400 gives 960 by 720.
    h = long(std::lround(double(w) * deck.cy / deck.cx));
  } else if (!hasW) {
    w = long(std::lround(double(h) * deck.cx / deck.cy));
  }
  // The check comes after the derivation, so a derived side that rounds to 0 or exceeds
  // kMaxExportSide is refused too.
  if (w < 1 || h < 1 || w > kMaxExportSide || h > kMaxExportSide)
    return RaiseError(excep, E_INVALIDARG,
                      L"Slide.Export : the size " + std::to_wstring(w) + L" x " + std::to_wstring(h) +
                          L" is out of range (1 to " + std::to_wstring(kMaxExportSide) + L").");
  // Zero means no delay; the sleep runs before the failure checks, so a delayed slide can still be
  // forced to fail.
  const DWORD delay = TestControl(L"ExportDelayMs");
  if (delay) Sleep(delay < kMaxExportDelayMs ? delay : kMaxExportDelayMs);
  // Compared with the one-based index, so a control of 2 fails the second slide and a control of 0
  // matches no slide.
  if (TestControl(L"FailExportAt") == DWORD(index_))
    return RaiseError(excep, E_FAIL,
                      L"Slide.Export : slide " + std::to_wstring(index_) + L" could not be exported: forced failure.");
  if (TestControl(L"FailExportWritingAt") == DWORD(index_)) {
    // As an application that fails part-way through the file it was told to write.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The short file stays behind and the call still fails, so the caller sees both a written file
    // and an error.
    if (h != INVALID_HANDLE_VALUE) {
      DWORD put = 0;
      WriteFile(h, "cut", 3, &put, nullptr);
      CloseHandle(h);
    }
    return RaiseError(excep, E_FAIL,
                      L"Slide.Export : slide " + std::to_wstring(index_) + L" failed while writing: forced failure.");
  }
  std::string why;
  // Slide positions in the deck are zero-based, so Slide(1) exports deck.slides[0].
  if (!ExportSlide(deck, size_t(index_ - 1), file, format, int(w), int(h), why))
    return RaiseError(excep, E_FAIL, L"Slide.Export : " + file + L" could not be written: " + WidenUtf8(why) + L".");
  return S_OK;
}

}  // namespace presenter
