// The image view's part of the processing component's undo: the selection state, layer records, whole
// layer streams, and the layer an image snapshot goes back to.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>
#include <new>

#include "iebitmap.h"
#include "ielayer.h"
#include "ielayerstream.h"
#include "iestreams.h"
#include "ietextutils.h"
#include "imageryproc.h"
#include "iemask.h"
#include "imageryview.h"

namespace {
constexpr int kLayerRecordHeader = 4 + 16;  // the record's length and the layer's Id
}

TIEBitmap* TImageryView::UndoLayerBitmap(int index) {
  Layers[size_t(CurrentLayer)]->Bitmap = IEBitmap;
  return Layers[size_t(std::clamp(index, 0, int(Layers.size()) - 1))]->Bitmap;
}

bool TImageryView::WriteUndoState(TIEUndoSource kind, TIEStream& stream) {
  Layers[size_t(CurrentLayer)]->Bitmap = IEBitmap;
  switch (kind) {
    case ieuSelection:
      WriteSelectionStream(stream);
      return true;
    case ieuLayer:
    case ieuFullLayer:
      for (size_t i = 0; i < Layers.size(); ++i)
        Layers[i]->SaveToStream(stream, kind == ieuFullLayer && int(i) == CurrentLayer);
      return true;
    case ieuObjectsAndLayers:
      SaveLayersToStream(stream, kIELayersRawDump);
      return true;
    default:
      return false;
  }
}

void TImageryView::ReadUndoState(TIEUndoSource kind, TIEStream& stream) {
  switch (kind) {
    case ieuSelection:
      // a mask larger than the image now is moved back inside it; a record that cannot be had (no
      // memory for its mask) leaves the selection as it was and the undo refused
      if (!ReadSelectionStream(stream, 1)) throw EIEUndoRefused();
      break;
    case ieuLayer:
    case ieuFullLayer:
      ReadLayerRecords(stream);
      break;
    case ieuObjectsAndLayers:
      IERestoreOrRefuse([&](bool& taken) { return LoadLayers(stream, taken); });
      break;
    default:
      break;
  }
}

void TImageryView::ReadLayerRecords(TIEStream& stream) {
  Layers[size_t(CurrentLayer)]->Bitmap = IEBitmap;
  // Every record is read aside first, and the layers take them only then, the one with pixels first
  // (the only step that can be refused): memory refused on the way leaves every layer as it was.
  std::vector<std::pair<TIELayer*, std::unique_ptr<TIELayer>>> staged;
  TIEMask fitted;
  bool fit = false;
  try {
    const int64_t size = stream.GetSize();
    int64_t start = stream.GetPosition();
    while (start < size) {
      uint8_t head[kLayerRecordHeader];
      if (stream.Read(head, kLayerRecordHeader) != kLayerRecordHeader) break;
      const int32_t length = int32_t(IEReadU32LE(head));
      if (length < kLayerRecordHeader || length > size - start) break;
      TIELayer* target = nullptr;
      for (TIELayer* layer : Layers)
        if (IESameGUID(&layer->Id, head + 4)) {
          target = layer;
          break;
        }
      if (target) {
        stream.SetPosition(start);
        staged.reserve(staged.size() + 1);
        try {
          staged.emplace_back(target, target->StageRecord(stream));
        } catch (const std::bad_alloc&) {
          throw;
        } catch (const std::exception&) {
          break;  // a damaged record: those before it are restored
        }
      }
      start += length;
      stream.SetPosition(start);
    }
    // pixels of another size for the current layer bring the selection's mask to that size, had
    // aside before any layer changes
    for (auto& [target, record] : staged)
      if (target == Layers[size_t(CurrentLayer)] && record->StagedPixels() && !record->Bitmap->IsEmpty())
        fit = FitMaskAside(record->Bitmap, fitted);
    for (auto& [target, record] : staged)
      if (record->StagedPixels()) target->TakeRecord(*record);
  } catch (const std::bad_alloc&) {
    throw EIEUndoRefused();
  }
  if (fit) SelectionMask->Swap(fitted);
  for (auto& [target, record] : staged) target->TakeRecord(*record);
  UpdateView();
}
