// Undo snapshots of the objects around mouse edits, and the change events of the vector view.
#include <new>
#include <vector>

#include "iestreams.h"
#include "ievect.h"
#include "imageryproc.h"

using namespace ui;

// ---- change events ----

void TImageryVect::DoVectorialChanged() {
  Modified = true;
  BeforeChangedSent = false;
  if (OnVectorialChanged) OnVectorialChanged(this);
}

// Fired at most once between two DoVectorialChanged, however many steps a drag takes.
void TImageryVect::DoBeforeVectorialChanged() {
  if (!BeforeChangedSent && OnBeforeVectorialChanged) OnBeforeVectorialChanged(this);
  BeforeChangedSent = true;
}

void TImageryVect::DoNewObject(int hobj) {
  if (OnNewObject) OnNewObject(this, hobj);
}

void TImageryVect::DoUserSelectObject(int hobj) {
  if (OnUserSelectObject) OnUserSelectObject(this, hobj);
}

void TImageryVect::DoUserDeselectObject(int hobj) {
  if (OnUserDeselectObject) OnUserDeselectObject(this, hobj);
}

void TImageryVect::DoObjectMoveResize(int hobj, int grip, int& offsetX, int& offsetY) {
  if (OnObjectMoveResize) OnObjectMoveResize(this, hobj, grip, offsetX, offsetY);
}

void TImageryVect::DoObjectClick(int hobj) {
  if (OnObjectClick) OnObjectClick(this, hobj);
}

void TImageryVect::DoObjectDblClick(int hobj) {
  if (OnObjectDblClick) OnObjectDblClick(this, hobj);
}

void TImageryVect::DoObjectOver(int hobj) {
  if (OnObjectOver) OnObjectOver(this, hobj);
}

// ---- snapshots ----

bool TImageryVect::SnapshotObjects(std::vector<uint8_t>& out) {
  try {
    TIEMemoryStream mem;
    SaveObjectsToStream(mem);
    const auto* data = static_cast<const uint8_t*>(mem.Memory());
    out.assign(data, data + mem.GetSize());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TImageryVect::StackObjectsUndo(std::vector<uint8_t>& snapshot) {
  if (ObjUndoMode == ieumShared) {
    TImageryProc* proc = GetProc();
    // the processing component asks the view for its state when it makes the entry: it gets this one
    UndoStateToWrite = &snapshot;
    bool made = false;
    try {
      made = proc->TryPushUndo(ieuObject);
    } catch (...) {
      UndoStateToWrite = nullptr;
      throw;
    }
    UndoStateToWrite = nullptr;
    return made;
  }
  if (ObjUndoLimit <= 0) return false;
  try {
    UndoSnapshots.reserve(UndoSnapshots.size() + 1);  // the oldest go only once the newest has its place
  } catch (const std::bad_alloc&) {
    return false;
  }
  while (int(UndoSnapshots.size()) >= ObjUndoLimit) UndoSnapshots.erase(UndoSnapshots.begin());
  UndoSnapshots.push_back(std::move(snapshot));
  if (TIESaveUndoEvent e = GetOnSaveUndoValue()) e(this, ieuObject);
  return true;
}

// Nothing is wanted with no limit left for entries; otherwise an entry that cannot be made is a failure.
bool TImageryVect::PushObjectsUndo() {
  if (!ObjAutoUndo) return true;
  const bool wanted = ObjUndoMode == ieumShared ? GetProc()->GetUndoLimit() > 0 : ObjUndoLimit > 0;
  if (!wanted) return true;
  std::vector<uint8_t> snapshot;
  return SnapshotObjects(snapshot) && StackObjectsUndo(snapshot);
}

bool TImageryVect::HoldObjectsUndo(THeldObjectsUndo& held) {
  DropHeldObjectsUndo(held);
  if (!ObjAutoUndo) return true;
  const bool shared = ObjUndoMode == ieumShared;
  const bool wanted = shared ? GetProc()->GetUndoLimit() > 0 : ObjUndoLimit > 0;
  if (!wanted) return true;
  if (!SnapshotObjects(held.Snapshot)) return false;
  if (shared) {
    // the processing component makes its entry now, asking the view for its state: it gets this one
    UndoStateToWrite = &held.Snapshot;
    bool made = false;
    try {
      made = GetProc()->HoldUndo(ieuObject);
    } catch (...) {
      UndoStateToWrite = nullptr;
      throw;
    }
    UndoStateToWrite = nullptr;
    if (!made) return false;
    held.Snapshot.clear();
  } else {
    try {
      UndoSnapshots.reserve(UndoSnapshots.size() + 1);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  held.Shared = shared;
  held.Held = true;
  return true;
}

void TImageryVect::StackHeldObjectsUndo(THeldObjectsUndo& held) {
  if (!held.Held) return;
  held.Held = false;
  if (held.Shared) {
    GetProc()->StackHeldUndo();
    return;
  }
  while (!UndoSnapshots.empty() && int(UndoSnapshots.size()) >= ObjUndoLimit) UndoSnapshots.erase(UndoSnapshots.begin());
  UndoSnapshots.push_back(std::move(held.Snapshot));  // into the room the hold had
  if (TIESaveUndoEvent e = GetOnSaveUndoValue()) e(this, ieuObject);
}

void TImageryVect::DropHeldObjectsUndo(THeldObjectsUndo& held) {
  if (held.Held && held.Shared) GetProc()->DropHeldUndo();
  held.Held = held.Shared = false;
  held.Snapshot.clear();
}

void TImageryVect::SaveUndoSnapshot() {
  if (ObjUndoLimit <= 0) return;
  std::vector<uint8_t> snapshot;
  if (!SnapshotObjects(snapshot)) throw std::bad_alloc();
  const TIEVUndoMode mode = ObjUndoMode;
  ObjUndoMode = ieumSeparated;
  const bool made = StackObjectsUndo(snapshot);
  ObjUndoMode = mode;
  if (!made) throw std::bad_alloc();
}

void TImageryVect::DropLastUndoSnapshot() {
  if (!UndoSnapshots.empty()) UndoSnapshots.pop_back();
}

void TImageryVect::ClearUndoSnapshots() { UndoSnapshots.clear(); }

bool TImageryVect::TakePressUndo() {
  UndoPushed = false;
  PressUndo.clear();
  if (!ObjAutoUndo) return true;
  if (!SnapshotObjects(PressUndo)) return false;
  // the room of the entry the release stacks: a drag that changes objects then keeps its undo
  if (ObjUndoMode == ieumSeparated && ObjUndoLimit > 0) {
    try {
      UndoSnapshots.reserve(UndoSnapshots.size() + 1);
    } catch (const std::bad_alloc&) {
      PressUndo.clear();
      return false;
    }
  }
  UndoPushed = true;
  return true;
}

void TImageryVect::SettlePressUndo() {
  if (!UndoPushed) return;
  UndoPushed = false;
  std::vector<uint8_t> snapshot;
  snapshot.swap(PressUndo);
  // An entry that cannot be stacked now leaves the earlier ones as they are: the edit stays, without undo.
  // A text edit the press opened changes the text later, with no press of its own: the objects at the
  // press are its entry, once the edit has changed them.
  if (!ObjAutoUndo) return;
  if (Modified) StackObjectsUndo(snapshot);
  else if (EditIndex >= 0) EditUndo.swap(snapshot);
}

void TImageryVect::SettleEditUndo(bool changed) {
  std::vector<uint8_t> snapshot;
  snapshot.swap(EditUndo);
  if (changed && !snapshot.empty() && ObjAutoUndo) StackObjectsUndo(snapshot);
}
