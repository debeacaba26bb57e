// A processing component's undo and redo stacks written down as text, for tests that compare a whole
// state before and after: an entry that kept its caption but lost or changed what it restores would
// otherwise pass.
#pragma once
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imageryproc.h"
#include "picturestate.h"

namespace tq {

// What one entry restores: an image snapshot's picture (with the layer it goes back to), or the bytes
// of the view's state the view wrote for it. `ids` are identities made afresh by each fixture (a
// layer's) that such a state names: each is written as its place in the list, so that the states of
// two fixtures alike compare equal.
// `canonical`, when given, may write a state's bytes afresh (true: `bytes` holds them): a state whose
// pictures an encoder wrote by its fall-back road (other bytes, the same pictures) then compares equal.
using TUndoStateCanon = std::function<bool(const TIEMemoryStream& state, std::string& bytes)>;

inline std::string UndoContentOf(TIEBitmap* image, const TIEMemoryStream* state, const std::vector<std::string>& ids,
                                 const TUndoStateCanon& canonical = nullptr) {
  if (image) return " " + PictureOf(image) + " layer " + std::to_string(image->SpareInteger);
  if (!state) return " nothing";
  std::string bytes;
  if (!canonical || !canonical(*state, bytes)) bytes.assign(static_cast<const char*>(state->Memory()), size_t(state->Size()));
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].empty()) continue;
    std::string mark(ids[i].size(), '\0');
    mark.replace(0, std::min(mark.size(), sizeof(size_t)), reinterpret_cast<const char*>(&i), std::min(mark.size(), sizeof(size_t)));
    for (size_t at = bytes.find(ids[i]); at != std::string::npos; at = bytes.find(ids[i], at + mark.size()))
      bytes.replace(at, mark.size(), mark);
  }
  return " state " + std::to_string(bytes.size()) + " #" +
         std::to_string(HashBytes(2166136261u, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Both stacks, newest first: each entry's kind (undo), caption and content.
inline std::string UndoStacksOf(TImageryProc& p, const std::vector<std::string>& ids = {},
                                const TUndoStateCanon& canonical = nullptr) {
  std::string s = "undo " + std::to_string(p.UndoEntryCount());
  for (int i = 0; i < p.UndoEntryCount(); ++i)
    s += " [" + std::to_string(int(p.UndoSourceOf(p.UndoEntryCount() - 1 - i))) + " " + p.UndoCaptionOf(i) +
         UndoContentOf(p.UndoSnapshotOf(i), p.UndoStateOf(i), ids, canonical) + "]";
  s += " | redo " + std::to_string(p.RedoEntryCount());
  for (int i = 0; i < p.RedoEntryCount(); ++i)
    s += " [" + p.RedoCaptionOf(i) + UndoContentOf(p.RedoSnapshotOf(i), p.RedoStateOf(i), ids, canonical) + "]";
  return s;
}

// A view makes its processing component on first use: none yet has both stacks empty.
inline std::string UndoStacksOf(TImageryProc* p, const std::vector<std::string>& ids = {},
                                const TUndoStateCanon& canonical = nullptr) {
  return p ? UndoStacksOf(*p, ids, canonical) : "undo 0 | redo 0";
}

}  // namespace tq
