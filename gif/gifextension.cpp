/*
 * Reads and writes a frame's extension blocks as "!", a label byte and a body, and picks the class
 * for a block about to be read. A label registry gives the class, and the application extension
 * then resolves further by its 11-byte identifier. The registries are built lazily under a lock
 * that guards only their making. The graphic control extension links itself into its frame while
 * painters are halted, and the loop extension parses its typed sub-blocks.
 */
#include "gifextension.h"

#include <algorithm>
#include <cstring>

namespace {

const uint8_t kExtensionIntroducer = '!';

// Refinements of an extension's class one after another: a registry whose classes keep pointing at
// each other must not hold the reader forever.
const int kMaxResolveSteps = 16;

// Count must not exceed the 256-byte scratch; callers pass what is left of a sub-block whose
// length came from one byte.
void ReadAndDrop(TGIFByteStream& stream, size_t count) {
  uint8_t scratch[256];
  ReadStreamExact(stream, scratch, count);
}

// Gives each class a plain function pointer for TGIFExtensionClass::Create.
template <class T>
std::unique_ptr<TGIFExtension> MakeExtension(TGIFSubImage* frame) {
  return std::make_unique<T>(frame);
}

// The block's size byte and identifier pick the class: the one registered for an 11-byte identifier,
// else the class that keeps the blocks as they are.
const TGIFExtensionClass* ResolveApplicationClass(TGIFByteStream& stream) {
  // Callers reset the stream to the body afterwards, so reading here costs nothing. A 10-byte
  // identifier is never looked up and always falls to the class that keeps raw blocks.
  const int size = ReadStreamByte(stream);
  if (size < 0) RaiseGIFError("Premature end of data");
  if (size != 10 && size != 11) RaiseGIFError("Unsupported Application Extension block size");
  TAppExtensionList::TIdentifier identifier{};
  ReadStreamExact(stream, identifier.data(), size_t(size));
  if (size == 11)
    if (const TGIFExtensionClass* registered = AppExtensionList().Find(identifier)) return registered;
  return &TGIFUnknownAppExtension::Class;
}

}  // namespace

TGIFExtension::TGIFExtension(TGIFSubImage* frame) : TGIFItem(frame->Image()), frame_(frame) {}

void TGIFExtension::SaveToStream(TGIFByteStream& stream) {
  uint8_t head[2] = {kExtensionIntroducer, Label()};
  stream.Write(head, 2);
  SaveBody(stream);
}

void TGIFExtension::LoadFromStream(TGIFByteStream& stream) {
  uint8_t head[2];
  ReadStreamExact(stream, head, 2);
  if (head[0] != kExtensionIntroducer) RaiseGIFError("Invalid extension introducer");
  if (head[1] != Label()) RaiseGIFError("Internal error: Extension Instance does not match Extension Label");
  LoadBody(stream);
}

std::unique_ptr<TGIFExtension> CreateExtensionFor(TGIFByteStream& stream, TGIFSubImage* frame) {
  // The guard puts the stream back at the introducer on every exit, raises included, so the
  // created object's LoadFromStream reads the whole block itself.
  const uint64_t start = stream.Position();
  struct Restore {
    TGIFByteStream& s;
    uint64_t p;
    ~Restore() { s.SetPosition(p); }
  } restore{stream, start};
  uint8_t head[2];
  size_t got = stream.Read(head, 2);
  // No bytes at all means the stream ended cleanly between blocks; one byte means it ended inside
  // a block.
  if (got < 2) {
    if (got == 0) return nullptr;
    RaiseGIFError("Premature end of data");
  }
  // Only the label is used here; the introducer in head[0] is checked later by LoadFromStream.
  const TGIFExtensionClass* extensionClass = ExtensionList().Find(head[1]);
  if (!extensionClass) RaiseGIFError("Unknown extension type");
  const uint64_t body = stream.Position();
  // Each resolver reads from the body, and the rewind after it lets the next one read the same
  // bytes. For example, label 255 gives the application class, which has no Create. Its resolver
  // reads size 11 and "NETSCAPE2.0" and answers the loop class, whose null ResolveClass ends the
  // loop. The cap stops registries whose classes point at each other.
  for (int step = 0; step < kMaxResolveSteps && extensionClass->ResolveClass; ++step) {
    const TGIFExtensionClass* better = extensionClass->ResolveClass(stream);
    stream.SetPosition(body);
    if (!better || better == extensionClass) break;
    extensionClass = better;
  }
  // Reached when resolution ends on a resolve-only class, which cannot be created.
  if (!extensionClass->Create) RaiseGIFError("Unsupported Application Extension block size");
  return extensionClass->Create(frame);
}

// --- registries ---

void TExtensionList::Add(uint8_t label, const TGIFExtensionClass* extensionClass) {
  // Duplicates are kept; Find scans from the back, so the newest registration for a label wins.
  items_.emplace_back(label, extensionClass);
}

void TExtensionList::Remove(const TGIFExtensionClass* extensionClass) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& e) { return e.second == extensionClass; }),
               items_.end());
}

const TGIFExtensionClass* TExtensionList::Find(uint8_t label) const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it)
    if (it->first == label) return it->second;
  return nullptr;
}

void TAppExtensionList::Add(const TIdentifier& identifier, const TGIFExtensionClass* extensionClass) {
  items_.emplace_back(identifier, extensionClass);
}

// Copies the 11 characters of the literal and drops its terminating null.
void TAppExtensionList::Add(const char (&identifier)[12], const TGIFExtensionClass* extensionClass) {
  TIdentifier id;
  std::memcpy(id.data(), identifier, id.size());
  Add(id, extensionClass);
}

void TAppExtensionList::Remove(const TGIFExtensionClass* extensionClass) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& e) { return e.second == extensionClass; }),
               items_.end());
}

const TGIFExtensionClass* TAppExtensionList::Find(const TIdentifier& identifier) const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it)
    if (it->first == identifier) return it->second;
  return nullptr;
}

namespace {

// The registries with the lock under which they are made: two threads that read their first GIF at
// the same time must not both make them. Made on first use (a function's static is made once, also
// under threads) and never freed, so that the unit's shut-down, whenever it runs, finds it.
struct TRegistries {
  ui::TCriticalSection lock;
  std::unique_ptr<TExtensionList> extensions;
  std::unique_ptr<TAppExtensionList> applications;
};

TRegistries& Registries() {
  // Deliberately leaked: never destroyed, so FreeExtensionRegistries can still lock it late in
  // shutdown.
  static TRegistries* registries = new TRegistries;
  return *registries;
}

// Holds the registries' lock for a scope.
class TRegistryLock {
 public:
  explicit TRegistryLock(TRegistries& registries) : registries_(registries) { registries_.lock.Enter(); }
  ~TRegistryLock() { registries_.lock.Leave(); }
  TRegistryLock(const TRegistryLock&) = delete;
  TRegistryLock& operator=(const TRegistryLock&) = delete;

 private:
  TRegistries& registries_;
};

}  // namespace

// The lock covers only building the list; the returned reference is used without it.
TExtensionList& ExtensionList() {
  TRegistries& registries = Registries();
  TRegistryLock lock(registries);
  if (!registries.extensions) {
    auto list = std::make_unique<TExtensionList>();
    list->Add(1, &TGIFTextExtension::Class);
    list->Add(249, &TGIFGraphicControlExtension::Class);
    list->Add(254, &TGIFCommentExtension::Class);
    list->Add(255, &TGIFApplicationExtension::Class);
    registries.extensions = std::move(list);
  }
  return *registries.extensions;
}

TAppExtensionList& AppExtensionList() {
  TRegistries& registries = Registries();
  TRegistryLock lock(registries);
  if (!registries.applications) {
    auto list = std::make_unique<TAppExtensionList>();
    list->Add("NETSCAPE2.0", &TGIFAppExtNSLoop::Class);
    list->Add("ANIMEXTS1.0", &TGIFAppExtNSLoop::Class);
    registries.applications = std::move(list);
  }
  return *registries.applications;
}

// A later ExtensionList or AppExtensionList call rebuilds the standard entries.
void FreeExtensionRegistries() {
  TRegistries& registries = Registries();
  TRegistryLock lock(registries);
  registries.extensions.reset();
  registries.applications.reset();
}

// Each entry is {Create, ResolveClass}; only the application extension resolves instead of
// creating.
const TGIFExtensionClass TGIFGraphicControlExtension::Class = {&MakeExtension<TGIFGraphicControlExtension>, nullptr};
const TGIFExtensionClass TGIFTextExtension::Class = {&MakeExtension<TGIFTextExtension>, nullptr};
const TGIFExtensionClass TGIFCommentExtension::Class = {&MakeExtension<TGIFCommentExtension>, nullptr};
const TGIFExtensionClass TGIFApplicationExtension::Class = {nullptr, &ResolveApplicationClass};
const TGIFExtensionClass TGIFUnknownAppExtension::Class = {&MakeExtension<TGIFUnknownAppExtension>, nullptr};
const TGIFExtensionClass TGIFAppExtNSLoop::Class = {&MakeExtension<TGIFAppExtNSLoop>, nullptr};

// --- graphic control ---

// A frame's graphic control extension is what painters read its delay from on their own threads: it
// is made and dropped with the painters halted. A frame not yet listed in its image (one being read or
// built) is read by no painter, and its extension leaves them playing.
TGIFGraphicControlExtension::TGIFGraphicControlExtension(TGIFSubImage* frame) : TGIFExtension(frame) {
  // A frame keeps its first graphic control extension; a second one made for the same frame is not
  // linked.
  if (frame->graphicControl_) return;
  TGIFImage::TFrameChange change(frame->PaintedImage());
  frame->graphicControl_ = this;
}

// Only the linked extension unlinks, so dropping an unlinked one leaves the frame's state alone.
TGIFGraphicControlExtension::~TGIFGraphicControlExtension() {
  if (Frame()->graphicControl_ != this) return;
  std::unique_ptr<TGIFImage::TFrameChange> change;
  try {
    change = std::make_unique<TGIFImage::TFrameChange>(Frame()->PaintedImage());
  } catch (...) {
    // A paint event run while the painters stopped freed the image and its frames with it: nothing of
    // them may be touched.
    return;
  }
  Frame()->graphicControl_ = nullptr;
  // Clears the frame's transparent flag that this extension raised.
  if (Transparent()) Frame()->SetTransparentFlag(false);
}

void TGIFGraphicControlExtension::SetDelay(int hundredths) {
  TGIFImage::TFrameChange change(Frame()->PaintedImage());
  // The delay takes bytes 2 and 3 little-endian, cut to 16 bits: 70000 is stored as 4464.
  WriteU16LE(&body_[2], uint16_t(hundredths));
}

void TGIFGraphicControlExtension::SetTransparent(bool on) {
  // Bit 0 of the packed byte is the transparency flag. Only turning it on touches the frame's
  // flag; turning it off leaves that flag as it is.
  body_[1] = uint8_t((body_[1] & ~1) | (on ? 1 : 0));
  if (on) Frame()->SetTransparentFlag(true);
}

void TGIFGraphicControlExtension::SetTransparentColorIndex(int index) {
  const int count = Frame()->ActiveColorMap().Count();
  // With a 16-colour active map, index 20 warns and stores 0; with an empty map any value from 0
  // to 255 is kept.
  if (index < 0 || index > 255 || (count > 0 && index >= count)) {
    ReportWarning("Invalid color index");
    index = 0;
  }
  body_[4] = uint8_t(index);
}

void TGIFGraphicControlExtension::SaveBody(TGIFByteStream& stream) { stream.Write(body_.data(), 6); }

void TGIFGraphicControlExtension::LoadBody(TGIFByteStream& stream) {
  uint8_t body[6];
  // A short body warns and keeps the previous fields instead of raising.
  if (stream.Read(body, 6) != 6) {
    ReportWarning("Premature end of data");
    return;
  }
  std::memcpy(body_.data(), body, 6);
  // A loaded transparent flag is passed on to the frame as well.
  if (Transparent()) Frame()->SetTransparentFlag(true);
}

// --- plain text ---

void TGIFTextExtension::SaveBody(TGIFByteStream& stream) {
  // The 13-byte body begins with its own size byte (12), followed by the text lines as sub-blocks.
  stream.Write(body_.data(), body_.size());
  WriteSubBlockLines(stream, Lines);
}

void TGIFTextExtension::LoadBody(TGIFByteStream& stream) {
  ReadStreamExact(stream, body_.data(), body_.size());
  ReadSubBlockLines(stream, Lines);
}

// --- application ---

void TGIFApplicationExtension::SaveBody(TGIFByteStream& stream) {
  // The size is always written as 11; a 10-byte identifier read earlier is saved with a zero last
  // byte.
  WriteStreamByte(stream, 11);
  stream.Write(Identifier.data(), Identifier.size());
  SaveApplicationData(stream);
}

void TGIFApplicationExtension::LoadBody(TGIFByteStream& stream) {
  int size = ReadStreamByte(stream);
  if (size < 0) RaiseGIFError("Premature end of data");
  if (size < 10 || size > 11) RaiseGIFError("Unsupported Application Extension block size");
  // Zeroed first so that a 10-byte identifier leaves byte 10 at zero.
  Identifier.fill(0);
  ReadStreamExact(stream, Identifier.data(), size_t(size));
  LoadApplicationData(stream);
}

void TGIFUnknownAppExtension::SaveApplicationData(TGIFByteStream& stream) {
  // a sub-block's length is one byte: a longer block cannot be written as it is
  for (const auto& block : Blocks)
    if (block.size() > 255) RaiseGIFError("Application extension block longer than 255 bytes");
  // Every block is checked first, so a raise writes none of the data. Empty blocks are skipped
  // because a zero length would end the sequence early.
  for (const auto& block : Blocks) {
    if (block.empty()) continue;
    WriteStreamByte(stream, uint8_t(block.size()));
    stream.Write(block.data(), block.size());
  }
  // The zero-length sub-block ends the data.
  WriteStreamByte(stream, 0);
}

void TGIFUnknownAppExtension::LoadApplicationData(TGIFByteStream& stream) {
  Blocks.clear();
  // Stops at the zero terminator; a negative result at end of data also ends the loop without an
  // error.
  for (int n = ReadStreamByte(stream); n > 0; n = ReadStreamByte(stream)) {
    std::vector<uint8_t> block(static_cast<size_t>(n));
    ReadStreamExact(stream, block.data(), block.size());
    Blocks.push_back(std::move(block));
  }
}

TGIFAppExtNSLoop::TGIFAppExtNSLoop(TGIFSubImage* frame) : TGIFApplicationExtension(frame) {
  // Loading overwrites this with the identifier actually read, so an "ANIMEXTS1.0" block keeps its
  // own identifier.
  std::memcpy(Identifier.data(), "NETSCAPE2.0", 11);
}

void TGIFAppExtNSLoop::SetLoops(uint16_t loops) {
  // An extension without a frame halts the painters of its image instead.
  TGIFImage::TFrameChange change(Frame() ? Frame()->PaintedImage() : Image());
  loops_ = loops;
}

void TGIFAppExtNSLoop::SaveApplicationData(TGIFByteStream& stream) {
  // The sub-block is length 3, id 1, then the 16-bit loop count; a count of 5 gives 3,1,5,0.
  uint8_t loop[5] = {3, 1};
  WriteU16LE(loop + 2, loops_);
  stream.Write(loop, 4);
  if (BufferSize != 0) {
    // The sub-block is length 5, id 2, then the 32-bit buffer size.
    uint8_t buffer[6] = {5, 2};
    WriteU32LE(buffer + 2, BufferSize);
    stream.Write(buffer, 6);
  }
  WriteStreamByte(stream, 0);
}

void TGIFAppExtNSLoop::LoadApplicationData(TGIFByteStream& stream) {
  // Here a is the sub-block length and the first data byte picks its kind by its low 3 bits. The
  // length checks keep a-3 and a-5 from going negative. The bytes left over after the known fields
  // are skipped, so longer sub-blocks still leave the stream aligned.
  for (int a = ReadStreamByte(stream); a > 0; a = ReadStreamByte(stream)) {
    uint8_t id;
    ReadStreamExact(stream, &id, 1);
    uint8_t value[4];
    if ((id & 7) == 1) {
      if (a < 3) RaiseGIFError("Invalid GIF data");
      ReadStreamExact(stream, value, 2);
      loops_ = ReadU16LE(value);
      ReadAndDrop(stream, size_t(a - 3));
    } else if ((id & 7) == 2) {
      if (a < 5) RaiseGIFError("Invalid GIF data");
      ReadStreamExact(stream, value, 4);
      BufferSize = ReadU32LE(value);
      ReadAndDrop(stream, size_t(a - 5));
    } else {
      ReadAndDrop(stream, size_t(a - 1));
    }
  }
}
