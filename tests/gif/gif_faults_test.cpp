// The GIF codec's load, frame optimizer and save failed at every allocation they make and at every
// progress report (a handler that raises, or that cancels from that step on): the failure reaches the
// caller, the finishing progress report comes as often as on a whole run; a load leaves the frames
// read whole before it, an optimization and a save leave the image as it was (or whole as the
// optimization makes it); nothing is held afterwards that the operation took.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "failingalloc.h"
#include "faultsweep.h"
#include "giftesthelp.h"
#include "heldmemory.h"
#include "uisysutils.h"

namespace {

using tq::TFaultKind;

uint32_t Hash(uint32_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// The frames one by one (bounds, colour map, transparency, pixels): a load that stopped part-way
// shows a prefix of the whole list.
// withMap: the colour map's entry count too (a file holds a power of two of them).
std::vector<std::string> FramesOf(const TGIFImage& image, bool withMap = true) {
  std::vector<std::string> frames;
  for (int i = 0; i < image.Images().Count(); ++i) {
    const TGIFSubImage& f = image.Images()[i];
    std::ostringstream s;
    s << f.Left() << "," << f.Top() << " " << f.Width() << "x" << f.Height();
    if (withMap) s << " map " << f.ColorMap().Count();
    s << (f.Transparent() ? " transparent" : "") << " ext " << f.Extensions().size() << " #"
      << Hash(2166136261u, f.Pixels().data(), f.Pixels().size());
    frames.push_back(s.str());
  }
  return frames;
}

std::string StateOf(TGIFImage& image) {
  std::string s = std::to_string(image.Width()) + "x" + std::to_string(image.Height()) + " global " +
                  std::to_string(image.GlobalColorMap().Count());
  for (const std::string& f : FramesOf(image)) s += " | " + f;
  return s;
}

std::string Joined(const std::vector<std::string>& frames) {
  std::string s;
  for (const std::string& f : frames) s += f + "\n";
  return s;
}

// An animation PIL writes: four frames over a 24 x 16 screen, a transparent colour, frames that
// restore to the background, colours that differ between frames (local maps).
std::vector<uint8_t> Fixture() {
  const char* script =
      "from PIL import Image, ImageDraw\n"
      "frames = []\n"
      "for k in range(4):\n"
      "    im = Image.new('RGB', (24, 16), (10 * k, 200, 30))\n"
      "    d = ImageDraw.Draw(im)\n"
      "    d.rectangle([k * 3, 2, k * 3 + 7, 9], fill=(250, 40 * k, 10))\n"
      "    for x in range(24):\n"
      "        im.putpixel((x, 15), (x * 10, 255 - x * 10, k * 60))\n"
      "    frames.append(im.convert('P', palette=Image.ADAPTIVE, colors=64))\n"
      "frames[0].save('anim.gif', save_all=True, append_images=frames[1:], duration=[50, 60, 70, 80],\n"
      "               loop=0, disposal=[1, 2, 1, 2], transparency=0, optimize=False)\n";
  if (giftest::RunPython(script) != 0) return {};
  return giftest::ReadWorkFile("anim.gif");
}

// Its progress handler raises at the armed handler point and cancels (raises the abort) from the
// armed progress step on, as a user's cancel button does. It counts the starting reports it let pass
// and the finishing ones: every work begun is finished.
struct Rig {
  TGIFImage Image;
  int Started = 0, Finished = 0;
  explicit Rig(const std::vector<uint8_t>& bytes) {
    Image.OnProgress = [this](ui::TObject*, ui::TProgressStage stage, uint8_t, bool, const RECT&, const std::string&) {
      if (stage == ui::psEnding) ++Finished;
      tq::RaiseAtHandlerFault();
      if (stage != ui::psEnding && tq::AbortAtProgressFault()) ui::Abort();
      if (stage == ui::psStarting) ++Started;
    };
    if (bytes.empty()) return;
    TGIFMemoryStream s(bytes);
    Image.LoadFromStream(s);
  }
};

struct Op {
  const char* name;
  std::function<void(Rig&)> run;
  bool keepsPrefix;  // a failure leaves the frames read whole before it (else the old image)
};

// Runs op under every fault of `kind` (a sample of them, faultsample.h); returns the points passed.
long Sweep(const Op& op, const std::vector<uint8_t>& start, TFaultKind kind) {
  std::string old, done;
  std::vector<std::string> doneFrames;
  long points;
  int finishes;
  {
    Rig rig(start);
    old = StateOf(rig.Image);
    rig.Started = rig.Finished = 0;
    tq::TFaultScope count(kind, -1);
    if (!count.Armed()) return -1;
    op.run(rig);
    points = count.Points();
    finishes = rig.Finished;
    tq::TFaultPause pause;
    done = StateOf(rig.Image);
    doneFrames = FramesOf(rig.Image);
  }
  const tq::TFaultSample sample(std::string(op.name) + ", " + tq::FaultKindName(kind), points);
  int failures = 0;
  for (long n : sample) {
    SCOPED_TRACE(std::string(tq::FaultKindName(kind)) + " " + sample.Trace(n));
    // what the run left, taken before any expectation is recorded (a recorded one holds memory)
    // (into room had before the level is taken: the strings are copied, never moved, into it)
    std::string state, frames, pixels, reread, saveError;
    for (std::string* t : {&state, &frames, &pixels, &reread, &saveError}) t->reserve(4096);
    bool fired, raised = false;
    int started = 0, finished = 0;
    const tq::THeldLevels held = tq::HeldLevels();
    {
      Rig rig(start);
      rig.Started = rig.Finished = 0;
      {
        tq::TFaultScope fault(kind, n);
        try {
          op.run(rig);
        } catch (const std::exception&) {
          raised = true;
        }
        fired = fault.Fired();
      }
      started = rig.Started;
      finished = rig.Finished;
      tq::TFaultPause pause;
      if (fired) {
        const std::string st = StateOf(rig.Image), fr = Joined(FramesOf(rig.Image)), pix = Joined(FramesOf(rig.Image, false));
        state.assign(st.data(), st.size());
        frames.assign(fr.data(), fr.size());
        pixels.assign(pix.data(), pix.size());
        // what is left can be written and read back as it is
        if (rig.Image.Images().Count() > 0) {
          try {
            Rig again(giftest::SaveBytes(rig.Image));
            const std::string rr = Joined(FramesOf(again.Image, false));
            reread.assign(rr.data(), rr.size());
          } catch (const std::exception& e) {
            saveError.assign(e.what());
          }
        }
      }
    }
    const tq::THeldLevels after = tq::HeldLevels();
    if (fired) {
      EXPECT_EQ(after, held) << "held after the image went";
      EXPECT_EQ(finished, started) << "finishing progress reports, of works begun";
      EXPECT_LE(finished, finishes) << "finishing progress reports, of a whole run";
      if (op.keepsPrefix) {
        EXPECT_TRUE(raised) << "a failed load did not say so";
        EXPECT_EQ(frames, Joined(doneFrames).substr(0, frames.size())) << "not the frames the whole load begins with";
      } else if (state != done) {
        EXPECT_EQ(state, old) << "neither the old image nor the whole result, which is\n" << done;
        EXPECT_TRUE(raised) << "a failure reported as success";
      }
      EXPECT_EQ(saveError, "") << "the image left cannot be saved";
      if (saveError.empty() && !frames.empty()) EXPECT_EQ(reread, pixels) << "the image left reads back otherwise";
    }
    if (::testing::Test::HasFailure() && ++failures > 3) break;
  }
  return points;
}

TEST(GifFaults, LoadOptimizeAndSaveFailWhole) {
  if (!tq::UnderWine()) GTEST_SKIP() << "needs the host's PIL";
  const std::vector<uint8_t> fixture = Fixture();
  ASSERT_FALSE(fixture.empty());
  {
    Rig rig(fixture);
    ASSERT_EQ(rig.Image.Images().Count(), 4);  // PIL's four frames, each read whole
  }
  const std::vector<uint8_t> none;
  const Op kOps[] = {
      {"load",
       [&](Rig& r) {
         TGIFMemoryStream s(fixture);
         r.Image.LoadFromStream(s);
       },
       true},
      {"optimize, every option", [](Rig& r) { r.Image.OptimizeFrames(kGIFAllOptimizeOptions, gpNone, 8, gdNearest); },
       false},
      {"optimize, merge and crop", [](Rig& r) { r.Image.OptimizeFrames(ooMerge | ooCrop, gpNone, 8, gdNearest); },
       false},
      {"save", [](Rig& r) {
         TGIFMemoryStream s;
         r.Image.SaveToStream(s);
       },
       false},
  };
  for (const Op& op : kOps) {
    // the load starts from an empty image, the others from the fixture
    const std::vector<uint8_t>& start = op.keepsPrefix ? none : fixture;
    {
      Rig warm(start);  // first-use caches filled before levels are taken
      op.run(warm);
    }
    for (TFaultKind kind : {TFaultKind::Allocation, TFaultKind::Handler, TFaultKind::Abort}) {
      SCOPED_TRACE(std::string(op.name) + ", " + tq::FaultKindName(kind));
      if (std::getenv("TQ_FAULT_TRACE")) std::fprintf(stderr, "## %s, %s\n", op.name, tq::FaultKindName(kind));
      const long points = Sweep(op, start, kind);
      ASSERT_GE(points, 0) << "the fault harness could not be installed";
      ::testing::Test::RecordProperty(std::string(op.name) + " " + tq::FaultKindName(kind), int(points));
      if (HasFailure()) return;
    }
  }
}

}  // namespace
