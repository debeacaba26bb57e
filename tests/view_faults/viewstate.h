// The parts of a view's state the fault sweeps compare whole, written down as text.
#pragma once
#include <string>
#include <vector>

#include "iemask.h"
#include "ielayer.h"
#include "ielayerstream.h"
#include "iestreams.h"
#include "ievect.h"
#include "imageryview.h"
#include "picturestate.h"

namespace tq {

// Whether a selection is present, its mask (size, depth, box, every row) and its polygon, point by point.
// With nothing selected an empty mask of any size selects nothing: the view fits it when it is used.
inline std::string SelectionOf(TImageryView* v) {
  std::string s = v->GetSelected() ? " | selected" : " | nothing selected";
  TIEMask* m = v->GetSelectionMask();
  if (!v->GetSelected() && m->IsEmpty()) return s + " polygon " + std::to_string(v->GetSelectionPolygonCount());
  s += " mask " + std::to_string(m->Width) + "x" + std::to_string(m->Height) + " depth " +
       std::to_string(m->MaskBitDepth);
  if (!m->IsEmpty())
    s += " box " + std::to_string(m->BoxX1) + "," + std::to_string(m->BoxY1) + "," + std::to_string(m->BoxX2) + "," +
         std::to_string(m->BoxY2);
  uint32_t h = 2166136261u;
  if (m->MaskBitDepth != 0)
    for (int y = 0; y < m->Height; ++y) h = HashBytes(h, m->GetRowAddress(y), size_t(m->RowLength));
  s += " #" + std::to_string(h) + " polygon";
  const POINT* p = v->GetSelectionPolygon();
  for (int i = 0; i < v->GetSelectionPolygonCount(); ++i) s += " " + std::to_string(p[i].x) + "," + std::to_string(p[i].y);
  return s;
}

// A layer's picture and how it is shown.
inline std::string LayerOf(TIELayer* l, TIEBitmap* picture) {
  return "[" + PictureOf(picture) + " at " + std::to_string(l->PosX) + "," + std::to_string(l->PosY) + " size " +
         std::to_string(l->Width) + "x" + std::to_string(l->Height) + " turned " + std::to_string(l->GetRotation()) +
         " opacity " + std::to_string(l->Transparency) + (l->IsMask ? " mask" : "") + (l->Visible ? "" : " hidden") +
         "]";
}

// How many layers, which is current, and each layer (the current one's picture the view's own).
inline std::string LayersOf(TImageryView* v) {
  std::string s = "layers " + std::to_string(v->GetLayerCount()) + " current " + std::to_string(v->GetCurrentLayerIndex());
  for (int i = 0; i < v->GetLayerCount(); ++i) {
    TIELayer* l = v->GetLayer(i);
    s += " " + LayerOf(l, i == v->GetCurrentLayerIndex() ? v->GetIEBitmap() : l->Bitmap);
  }
  return s;
}

// The identities of the view's layers, in order: each fixture's layers are given new ones.
inline std::vector<std::string> LayerIdsOf(TImageryView* v) {
  std::vector<std::string> ids;
  for (int i = 0; i < v->GetLayerCount(); ++i) {
    const GUID& id = v->GetLayer(i)->Id;
    ids.emplace_back(reinterpret_cast<const char*>(&id), sizeof id);
  }
  return ids;
}

// A view's state kept by its undo (its objects, or its layers and objects) written afresh by a view of
// its own, whole: the shared bitmaps of the objects are PNG files, whose writer, refused the memory of
// its one-block road, writes the same picture by libpng's road in other bytes. (A state of layer
// records alone is left as it is.)
inline bool ViewUndoStateAfresh(const TIEMemoryStream& state, std::string& bytes) {
  TIEMemoryStream in;
  in.WriteBuffer(state.Memory(), int32_t(state.Size()));
  in.SetPosition(0);
  TIEMemoryStream out;
  bool written = false;
  TImageryVect* view = nullptr;
  try {
    view = ui::New<TImageryVect>(nullptr);
    if (IELayersAndObjectsStreamTest(in)) {
      if (view->LoadLayersAndObjectsFromStream(in)) {
        view->SaveLayersAndObjectsToStream(out, kIELayersCompressedDump);
        written = true;
      }
    } else if (IEObjectsStreamTest(in) && view->LoadObjectsFromStream(in)) {
      view->SaveObjectsToStream(out);
      written = true;
    }
  } catch (...) {
    written = false;
  }
  if (view) view->Free();
  if (written) bytes.assign(static_cast<const char*>(out.Memory()), size_t(out.Size()));
  return written;
}

// The view's own undo snapshots of its objects, newest last, each by what it restores.
inline std::string UndoSnapshotsOf(TImageryVect* v) {
  std::string s = " snapshots " + std::to_string(v->UndoSnapshotCount());
  for (int i = 0; i < v->UndoSnapshotCount(); ++i) {
    const std::vector<uint8_t>& kept = v->UndoSnapshot(i);
    TIEMemoryStream state;
    if (!kept.empty()) state.WriteBuffer(kept.data(), int32_t(kept.size()));
    std::string bytes;
    if (!ViewUndoStateAfresh(state, bytes)) bytes.assign(kept.begin(), kept.end());
    s += " [" + std::to_string(bytes.size()) + " #" +
         std::to_string(HashBytes(2166136261u, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) + "]";
  }
  return s;
}

}  // namespace tq
