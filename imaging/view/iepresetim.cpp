/*
 * Builds, at static start-up, a heap list of preset PNG images from the table in the included
 * file, and frees it at static shutdown. IEPresetImages is null before creation and after freeing.
 */
#include "iepresetim.h"

#include <iterator>
#include <memory>

#include "vodevovur.h"

namespace {
struct TPresetSource {
  const uint8_t* Data;
  uint32_t Size;
  // Inner margins in the order left, top, right, bottom, as copied below.
  int32_t Inner[4];
};
constexpr int32_t kPNGFormat = 8;
#include "iepresetim.inc"

TIEStaticStepRegistrar presetStep(iessPresetImages, IEPresetImagesStaticInit, IEPresetImagesStaticFini);
}  // namespace

std::vector<TIEPresetImage*>* IEPresetImages = nullptr;

void IECreatePresetImages() {
  // Made whole aside: a start-up short of memory keeps the list there was and leaks nothing.
  std::vector<std::unique_ptr<TIEPresetImage>> made;
  made.reserve(std::size(kPresetSources));
  for (const TPresetSource& s : kPresetSources) {
    auto p = std::make_unique<TIEPresetImage>();
    p->DataSize = s.Size;
    p->Data = s.Data;
    p->Format = kPNGFormat;
    p->InnerLeft = s.Inner[0];
    p->InnerTop = s.Inner[1];
    p->InnerRight = s.Inner[2];
    p->InnerBottom = s.Inner[3];
    made.push_back(std::move(p));
  }
  auto list = std::make_unique<std::vector<TIEPresetImage*>>();
  // With capacity reserved, the push_backs below cannot reallocate, so no pointer is released and
  // then lost.
  list->reserve(made.size());
  for (auto& p : made) list->push_back(p.release());
  IEFreePresetImages();
  IEPresetImages = list.release();
}

void IEFreePresetImages() {
  // Returns at once when there is no list, so a repeated call does nothing.
  if (!IEPresetImages) return;
  for (TIEPresetImage* p : *IEPresetImages) delete p;
  delete IEPresetImages;
  IEPresetImages = nullptr;
}

void IEPresetImagesStaticInit() { IECreatePresetImages(); }
void IEPresetImagesStaticFini() { IEFreePresetImages(); }
