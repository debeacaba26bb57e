// The selection modes' share of the image view's mouse machine: rubber-band rectangles and ellipses,
// polygons and lassos point by point, the magic wand, the zoom rectangle, and dragging a selection or
// one of its grips.
#include <algorithm>
#include <cmath>

#include "iegeom.h"
#include "ielayer.h"
#include "iemask.h"
#include "ieviewglobals.h"
#include "imageryview.h"
#include "uiforms.h"

namespace {
// std::lrint rounds to nearest under the default rounding mode, with halves going to even, so
// Round(2.5) is 2 and Round(3.5) is 4. Trunc cuts toward zero, so Trunc(-1.7) is -1.
int Round(double v) { return int(std::lrint(v)); }
int Trunc(double v) { return int(v); }

// The modes whose hover shows grip, move and add cursors in MouseHoverSelection. The zoom
// rectangle is not among them, so a hover in that mode falls through to HoverCursor.
constexpr TIEMouseInteract kSelectingModes = IEMouseBit(miSelect) | IEMouseBit(miSelectPolygon) |
                                             IEMouseBit(miSelectCircle) | IEMouseBit(miSelectMagicWand) |
                                             IEMouseBit(miSelectLasso);
}  // namespace

// SetMouseInteractValue calls this with the old set, before the new one is stored. Only a polygon
// still being drawn is undone: its last point goes, the mask is cleared and the selection ended.
void TImageryView::MouseInteractChanging(TIEMouseInteract old) {
  // a polygon being drawn is dropped when the polygon mode is left
  if (!PolygonSelecting || !(old & IEMouseBit(miSelectPolygon))) return;
  RemoveLastPoint(SelectionPolygon);
  SelectionMask->Clear();
  EndSelection();
  PolygonSelecting = false;
  Invalidate();
}

bool TImageryView::ShiftAdds(int shift) const { return (shift & ui::ssShift) && ShiftAddsSelection; }

// Nothing to snap from on an empty store, or when the last entry is a separator that begins a new
// polygon. The last point is kept in bitmap pixels, so it is turned into client pixels before
// IESnapLineAngle moves x and y.
void TImageryView::SnapToLastPolygonPoint(int& x, int& y) {
  const TIEPolygonStore* s = SelectionPolygon;
  if (!s || s->Count == 0) return;
  const POINT last = s->Points[size_t(s->Count) - 1];
  if (last.x == kIEPolygonSeparator) return;
  TIELayer* layer = GetCurrentLayer();
  IESnapLineAngle(layer->BitmapToClientX(last.x), layer->BitmapToClientY(last.y), x, y);
}

// A true return means a selection mode took the press, and DoMouseDown then gives it to no layer.
// Several selecting modes can be set together, so the first mode tested here wins.
bool TImageryView::MouseDownSelection(ui::TMouseButton button, int shift, int x, int y) {
  if (button != ui::mbLeft) return false;
  const bool shiftHeld = (shift & ui::ssShift) != 0;
  const bool constrain = (shift & ui::ssAlt) || ConstrainAlways;
  if (MouseInteract & (IEMouseBit(miSelectPolygon) | IEMouseBit(miSelectLasso))) {
    ApplyLayerRotations(-1);
    DoBeforeSelectionChange();
    // -1 means the press missed the selection: the press adds a corner. Any other state drags the
    // selection instead.
    SelectionMoveState = HitSelection(x, y, shiftHeld);
    if (SelectionMoveState == -1) {
      int px = StartX, py = StartY;
      if (constrain) SnapToLastPolygonPoint(px, py);
      // Only a polygon's first press decides its fate: Shift-adding keeps the old selection and
      // opens a new polygon, and anything else deselects. Later presses only add corners.
      if (!PolygonSelecting) {
        if (ShiftAdds(shift))
          BeginNewPolygon();
        else
          Deselect();
      }
      AddSelectionPoint(px, py);
      // The hover rubber band starts from the corner just added.
      RubberBandPoint = POINT{px, py};
      PolygonSelecting = true;
      LassoSelecting = (MouseInteract & IEMouseBit(miSelectLasso)) != 0;
      DoSelectionChanging();
    }
    return true;
  }
  if (MouseInteract & IEMouseBit(miSelect)) {
    ApplyLayerRotations(-1);
    DoBeforeSelectionChange();
    // A grip wins over the selection's body, and a press on neither starts a new rectangle.
    SelectionGrip = GetGripAtUnlessShift(x, y, shiftHeld);
    if (SelectionGrip == 0) SelectionMoveState = HitSelection(x, y, shiftHeld);
    if (SelectionGrip == 0 && SelectionMoveState == -1) {
      RectSelecting = true;
      // An aspect ratio of 0 means a fixed-size rectangle, and the press places it at once.
      if (SelectionAspectRatio == 0) SelectRectTo(StartX, StartY, shift);
    }
    DoSelectionChanging();
    if (SelectionGrip != 0) {
      // The selection's corners as they were at the press, before the grip drag changes them.
      GripStartX1 = SelectionPolygon->X1;
      GripStartY1 = SelectionPolygon->Y1;
      GripStartX2 = SelectionPolygon->X2;
      GripStartY2 = SelectionPolygon->Y2;
    }
    return true;
  }
  if (MouseInteract & IEMouseBit(miSelectZoom)) {
    RectSelecting = true;
    DoSelectionChanging();
    // The user's selection is kept aside. The release's PopSelection takes it back once the zoom
    // rectangle has been used.
    PushSelection();
    return true;
  }
  if (MouseInteract & IEMouseBit(miSelectCircle)) {
    ApplyLayerRotations(-1);
    DoBeforeSelectionChange();
    SelectionMoveState = HitSelection(x, y, shiftHeld);
    if (SelectionMoveState == -1) {
      CircleSelecting = true;
      ShowSelection(false);
      if (SelectionAspectRatio == 0) SelectCircleTo(StartX, StartY, shift);
      DoSelectionChanging();
    }
    return true;
  }
  if (MouseInteract & IEMouseBit(miSelectMagicWand)) {
    ApplyLayerRotations(-1);
    DoBeforeSelectionChange();
    SelectionMoveState = HitSelection(x, y, shiftHeld);
    return true;
  }
  return false;
}

// Returns false only when no selection drag is running, so StepDrag then hands the move to the
// layers. A grip comes first, then a shape being drawn, then a selection being moved.
bool TImageryView::MouseMoveSelection(int shift, int x, int y, int rawX, int rawY) {
  if (SelectionGrip != 0) {
    AutoScroll();
    // The grip returned replaces the one held, and the next step drags it.
    SelectionGrip = ResizeSelectionByGrip(SelectionGrip, x, y,
                                          (shift & ui::ssAlt) || ConstrainAlways || SelectionAspectRatio > 0);
    DoSelectionChanging();
    return true;
  }
  if (SelectionMoveState < 0) {
    if (RectSelecting) {
      SelectRectTo(x, y, shift);
      return true;
    }
    if (PolygonSelecting) {
      // The platform may report a move that does not move (a late echo of the pointer being placed
      // can arrive after the press): it draws nothing, else a click of a polygon would add its
      // corner twice.
      if (rawX == PrevRawX && rawY == PrevRawY) return true;
      AutoScroll();
      AddSelectionPoint(x, y);
      RubberBandPoint = POINT{x, y};
      DoSelectionChanging();
      return true;
    }
    if (CircleSelecting) {
      SelectCircleTo(x, y, shift);
      return true;
    }
    return false;
  }
  if (SelectionOptions & IESelOpt(iesoCanScroll)) AutoScroll();
  TIELayer* layer = GetCurrentLayer();
  // The step is measured in bitmap pixels between the last point and this one, both already
  // clamped to the layer.
  const int dx = layer->ClientToBitmapX(x) - layer->ClientToBitmapX(PrevX);
  const int dy = layer->ClientToBitmapY(y) - layer->ClientToBitmapY(PrevY);
  SelectionMoveState =
      MoveSelection(SelectionMoveState, dx, dy, (SelectionOptions & IESelOpt(iesoCutBorders)) != 0);
  DoSelectionChanging();
  return true;
}

bool TImageryView::MouseHoverSelection(int shift, int x, int y, int rawX, int rawY) {
  if (PolygonSelecting && !LassoSelecting) {
    // the rubber band follows the mouse from the last polygon point
    DrawPolygonRubberBand();
    int px = x, py = y;
    if ((shift & ui::ssAlt) || ConstrainAlways) SnapToLastPolygonPoint(px, py);
    x = px;
    y = py;
    RubberBandPoint = POINT{px, py};
    DrawPolygonRubberBand();
    DoSelectionChanging();
    return true;
  }
  // In any other mode, a false return lets DoMouseMove choose the layer cursor.
  if (!(MouseInteract & kSelectingModes)) return false;
  const bool shiftHeld = (shift & ui::ssShift) != 0;
  const int grip = GetGripAtUnlessShift(rawX, rawY, shiftHeld);
  // the cursor follows the grip also when the application's handler raises
  TIEHeldRaise told;
  told.Run([&] { DoMouseInResizingGrip(grip); });
  if (grip != 0) {
    ShowTemporaryCursor(GripCursor(grip));
  } else if (HitSelection(rawX, rawY, shiftHeld) == 0) {
    ShowTemporaryCursor(crIEMove);
  } else if (ShiftAdds(shift) && (BaseCursor == crIEDefaultCross || BaseCursor == crIEAltCross)) {
    ShowTemporaryCursor(BaseCursor == crIEDefaultCross ? crIEAddCross : crIEAddAltCross);
  } else {
    RestoreBaseCursor();
  }
  told.Raise();
  return true;
}

void TImageryView::FinishRubberBand(int shift) {
  // Unless Shift adds, the mask is cleared first, so the new shape replaces what was selected
  // instead of joining it.
  if (!ShiftAdds(shift)) SelectionMask->Clear();
  EndSelection();
}

// Sets changed when the release altered the selection, and FinishRelease then raises the selection
// change. "moved" is judged against the press point.
void TImageryView::MouseUpSelection(ui::TMouseButton button, int shift, int x, int y, int rawX, int rawY,
                                    bool& changed) {
  const bool left = button == ui::mbLeft;
  const bool moved = rawX != DownX || rawY != DownY;
  auto selectionUpdate = [&] {
    changed = true;
    UpdateReason = 3;
    UpdateView();
  };
  if (left && (MouseInteract & IEMouseBit(miSelectZoom))) {
    ZoomSelection(ZoomSelectionKeepsAspect, true);
    RectSelecting = false;
    PopSelection(true, 0);
  } else if (left && (MouseInteract & IEMouseBit(miSelect))) {
    // a fixed-size rectangle is placed by the press alone: a click keeps it where it went
    const bool placed = RectSelecting && SelectionAspectRatio == 0;
    // A plain click that placed, gripped and moved nothing clears any selection there is.
    if (moved || placed || SelectionGrip != 0 || SelectionMoveState >= 0) {
      if (RectSelecting || SelectionGrip != 0) FinishRubberBand(shift);
      RectSelecting = false;
      SelectionGrip = 0;
      SelectionMoveState = -1;
      changed = true;
      // A navigator only repaints here, and FinishRelease brings its owner's view in line
      // afterwards.
      if (IsNavigator) {
        Invalidate();
      } else {
        UpdateReason = 3;
        UpdateView();
      }
    } else if (SelectionPresent) {
      Deselect();
      changed = true;
    }
    RectSelecting = false;
  } else if (left && (MouseInteract & IEMouseBit(miSelectCircle))) {
    // A click deselects, except with a fixed-size circle, which the press already placed.
    if (!moved && SelectionAspectRatio != 0) {
      Deselect();
    } else {
      if (CircleSelecting) FinishRubberBand(shift);
      CircleSelecting = false;
      SelectionMoveState = -1;
      selectionUpdate();
    }
  } else if ((!left && (MouseInteract & IEMouseBit(miSelectLasso))) ||
             (left && (MouseInteract & IEMouseBit(miSelectPolygon)))) {
    // Neither release ends the polygon, which goes on taking corners. Only a drag of the selection
    // ends here.
    if (SelectionMoveState >= 0) {
      SelectionMoveState = -1;
      changed = true;
    }
    UpdateReason = 3;
    UpdateView();
  } else if (left && (MouseInteract & IEMouseBit(miSelectMagicWand))) {
    // The wand fills only when the press missed the selection; a press on it was a move.
    if (SelectionMoveState < 0) {
      // the hourglass goes also when the fill is refused for memory and raises
      struct TBusyCursor {
        TImageryView* View;
        ~TBusyCursor() { View->RestoreBaseCursor(); }
      } busy{this};
      ShowTemporaryCursor(ui::crHourGlass);
      // Operation 1 adds to the selection and 0 replaces it, as in SelectRectTo.
      SelectMagicWand(x, y, ShiftAdds(shift) ? 1 : 0);
    }
    SelectionMoveState = -1;
    selectionUpdate();
  } else if (left && (MouseInteract & IEMouseBit(miSelectLasso))) {
    // A lasso release with no drag drew nothing: it deselects.
    if (!moved) {
      Deselect();
    } else {
      if (LassoSelecting) FinishRubberBand(shift);
      LassoSelecting = PolygonSelecting = false;
      SelectionMoveState = -1;
      selectionUpdate();
    }
  }
}

void TImageryView::MouseUpSelectionEnd() {
  if (SelectionMoving) {
    SelectionMask->Clear();
    EndSelection();
    SelectionMoving = false;
  }
}

void TImageryView::SelectRectTo(int x, int y, int shift) {
  AutoScroll();
  if (SelectionAspectRatio == 0) {
    // A fixed-size rectangle is centred on the mouse. With a width of 100 and FX of 1.5, hw is
    // Round(150)/2 = 75, so a point at x=200 spans 125 to 274, which is 150 pixels.
    const int hw = Round(FixedSelectionWidth * FX) / 2, hh = Round(FixedSelectionHeight * FY) / 2;
    StartX = x - hw;
    StartY = y - hh;
    x = x + hw - 1;
    y = y + hh - 1;
  }
  int operation = 0;
  if (ShiftAdds(shift)) {
    // The polygon this drag's last step added, beyond the count held at the press, is removed.
    // Each move then replaces the band instead of stacking another one.
    if (SelectionPolygon->Count > DownPointCount) RemoveLastPolygon(SelectionPolygon);
    operation = 1;
  }
  SelectRectInternal(StartX, StartY, x, y, operation, (shift & ui::ssAlt) || ConstrainAlways,
                     !(SelectionOptions & IESelOpt(iesoSizeable)));
  DoSelectionChanging();
}

void TImageryView::SelectCircleTo(int x, int y, int shift) {
  AutoScroll();
  int cx = StartX, cy = StartY, rx, ry;
  if (SelectionAspectRatio == 0) {
    cx = x;
    cy = y;
    rx = Round(FixedSelectionWidth * FX) / 2;
    ry = Round(FixedSelectionHeight * FY) / 2;
  } else {
    rx = std::abs(StartX - x);
    ry = std::abs(StartY - y);
    // Constrain makes a circle only when the ratio is -1. A positive ratio derives ry instead: rx
    // 40 at ratio 0.5 gives ry 20.
    if (((shift & ui::ssAlt) || ConstrainAlways) && SelectionAspectRatio == -1) rx = ry = std::max(rx, ry);
    if (SelectionAspectRatio > 0) ry = Round(rx * SelectionAspectRatio);
  }
  if (ShiftAdds(shift)) {
    if (SelectionPolygon->Count > DownPointCount) RemoveLastPolygon(SelectionPolygon);
    BeginNewPolygon();
  } else {
    ClearPolygon(SelectionPolygon);
    SelectionMask->Clear();
  }
  TIELayer* layer = GetCurrentLayer();
  // The centre goes through the layer into bitmap pixels, and the radii are scaled by IX and IY
  // into the same units.
  AddEllipsePolygon(layer->ClientToBitmapX(cx), layer->ClientToBitmapY(cy), Trunc(rx * IX), Trunc(ry * IY));
  ShowSelection(true);
  DoSelectionChanging();
}
