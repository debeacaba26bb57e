// The vector view's layers-and-objects stream (an int32 offset, the layer stream, the objects stream
// at the offset) and the vector view's part of the processing component's undo.
#include <cstdint>
#include <exception>

#include "ielayerstream.h"
#include "ierecordio.h"
#include "iestreams.h"
#include "ievect.h"
#include "imageryio.h"
#include "imageryproc.h"

namespace {

constexpr int kOffsetSize = 4;

// The objects part's offset from the format's first byte, read at the stream's position; -1 when it
// cannot lie after the offset field and a layer stream header within the stream.
int64_t ReadObjectsOffset(TIEStream& stream, int64_t start) {
  uint8_t field[kOffsetSize];
  if (stream.Read(field, kOffsetSize) != kOffsetSize) return -1;
  const int64_t offset = int32_t(IEReadU32LE(field));
  if (offset < kOffsetSize + kIELayersHeaderSize || offset > stream.GetSize() - start) return -1;
  return offset;
}

}  // namespace

void TImageryVect::SaveLayersAndObjectsToStream(TIEStream& stream, int formatCode) {
  const int64_t start = stream.GetPosition();
  TIERecordWriter field;
  field.I32(0);  // the offset, patched once the layers are written
  stream.WriteBuffer(field.b.data(), kOffsetSize);
  SaveLayersToStream(stream, formatCode);
  const int64_t objects = stream.GetPosition();
  if (objects - start > INT32_MAX) throw EWriteError("Layers too large for the layers-and-objects stream");
  field.b.clear();
  field.I32(int32_t(objects - start));
  stream.SetPosition(start);
  stream.WriteBuffer(field.b.data(), kOffsetSize);
  stream.SetPosition(objects);
  SaveObjectsToStream(stream);
}

bool TImageryVect::LoadLayersAndObjectsFromStream(TIEStream& stream) {
  bool taken = false;
  return LoadLayersAndObjects(stream, taken);
}

bool TImageryVect::LoadLayersAndObjects(TIEStream& stream, bool& taken) {
  const int64_t start = stream.GetPosition();
  const int64_t offset = ReadObjectsOffset(stream, start);
  if (offset < 0) {
    stream.SetPosition(start);
    return false;
  }
  // Both parts are read whole before the view changes: the layers aside, then the objects into the
  // view with its own held aside. The layers are taken only once the objects were read, and the
  // objects stay only when the layers were taken: both change, or neither, and the notices and
  // updates run only after both changed.
  TLayersRead layers;
  bool ok = false;
  try {
    ok = ReadLayersStream(stream, layers);
  } catch (...) {
    stream.SetPosition(start);
    throw;
  }
  if (!ok) {
    stream.SetPosition(start);
    return false;
  }
  stream.SetPosition(start + offset);
  TIEHeldRaise raised;  // from a notice or update once both parts were taken
  try {
    ok = LoadObjectsThen(stream, [&] {
      TakeLayersRead(layers);
      taken = true;
      raised.Run([&] { BitmapReplaced(); });
      return true;
    });
  } catch (...) {
    if (!taken) {
      stream.SetPosition(start);
      throw;
    }
    raised.Hold();
  }
  raised.Raise();
  if (!ok) stream.SetPosition(start);
  return ok;  // past the objects, as a load of them alone leaves it
}

bool TImageryVect::LoadLayersAndObjectsFromFile(const std::wstring& fileName) {
  if (fileName.empty()) return false;
  TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  return LoadLayersAndObjectsFromStream(file);
}

bool IELayersAndObjectsStreamTest(TIEStream& stream) {
  const int64_t start = stream.GetPosition();
  const int64_t offset = ReadObjectsOffset(stream, start);
  bool ok = false;
  if (offset >= 0) {
    ok = IELayersStreamTest(stream);
    stream.SetPosition(start + offset);
    ok = ok && IEObjectsStreamTest(stream);
  }
  stream.SetPosition(start);
  return ok;
}

bool TImageryVect::WriteUndoState(TIEUndoSource kind, TIEStream& stream) {
  switch (kind) {
    case ieuObject:
      if (UndoStateToWrite) {
        if (!UndoStateToWrite->empty()) stream.WriteBuffer(UndoStateToWrite->data(), int32_t(UndoStateToWrite->size()));
      } else {
        SaveObjectsToStream(stream);
      }
      return true;
    case ieuObjectsAndLayers:
      SaveLayersAndObjectsToStream(stream, kIELayersCompressedDump);
      return true;
    default:
      return TImageryView::WriteUndoState(kind, stream);
  }
}

void TImageryVect::ReadUndoState(TIEUndoSource kind, TIEStream& stream) {
  switch (kind) {
    case ieuObject:
      // the load takes the objects only once they were read whole: anything refused before (memory,
      // the inflater's memory among it) leaves them
      IERestoreOrRefuse([&](bool& taken) {
        return LoadObjectsThen(stream, [&] {
          taken = true;
          return true;
        });
      });
      break;
    case ieuObjectsAndLayers:
      IERestoreOrRefuse([&](bool& taken) { return LoadLayersAndObjects(stream, taken); });
      break;
    default:
      TImageryView::ReadUndoState(kind, stream);
      break;
  }
}
