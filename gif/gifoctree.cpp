#include "gifoctree.h"

#include <algorithm>

#include "gifcolorreduction.h"

// A colour channel has 8 bits: the tree is never deeper (nor, to hold a colour at all, shallower than 1).
// Merging ends at the root, one leaf: fewer colours than that cannot be had.
TColorQuantizer::TColorQuantizer(int maxColors, int colorBits)
    : maxColors_(std::max(maxColors, 1)), colorBits_(std::clamp(colorBits, 1, 8)) {}

TColorQuantizer::~TColorQuantizer() = default;

namespace {
const size_t kNodesPerBlock = 512;

inline void CountInto(TOctreeNode* leaf, uint8_t red, uint8_t green, uint8_t blue) {
  ++leaf->PixelCount;
  leaf->RedSum += red;
  leaf->GreenSum += green;
  leaf->BlueSum += blue;
}
}  // namespace

TOctreeNode* TColorQuantizer::NewNode() {
  if (TOctreeNode* node = freeNodes_) {
    freeNodes_ = node->NextReducible;
    *node = TOctreeNode();
    return node;
  }
  if (blocks_.empty() || blockUsed_ == kNodesPerBlock) {
    blocks_.reserve(blocks_.size() + 1);  // the push below then cannot fail and lose the block
    blocks_.push_back(std::make_unique<TOctreeNode[]>(kNodesPerBlock));
    blockUsed_ = 0;
  }
  return &blocks_.back()[blockUsed_++];
}

void TColorQuantizer::FreeNode(TOctreeNode* node) noexcept {
  node->NextReducible = freeNodes_;
  freeNodes_ = node;
}

void TColorQuantizer::InsertColor(uint8_t red, uint8_t green, uint8_t blue) { AddColor(red, green, blue); }

TOctreeNode* TColorQuantizer::AddColor(uint8_t red, uint8_t green, uint8_t blue) {
  TOctreeNode** slot = &root_;
  for (int level = 0;; ++level) {
    if (!*slot) {
      TOctreeNode* created = NewNode();
      *slot = created;
      if (level == colorBits_) {
        created->Leaf = true;
        ++leafCount_;
      } else {
        created->NextReducible = reducible_[size_t(level)];
        reducible_[size_t(level)] = created;
      }
    }
    TOctreeNode* node = *slot;
    if (node->Leaf) {
      CountInto(node, red, green, blue);
      return node;
    }
    const int mask = 0x80 >> level, shift = 7 - level;
    const int child = (((red & mask) >> shift) << 2) | (((green & mask) >> shift) << 1) | ((blue & mask) >> shift);
    slot = &node->Children[size_t(child)];
  }
}

bool TColorQuantizer::MergeDeepestNode() {
  int level = colorBits_ - 1;
  while (level > 0 && !reducible_[size_t(level)]) --level;
  TOctreeNode* node = reducible_[size_t(level)];
  if (!node) return false;
  reducible_[size_t(level)] = node->NextReducible;
  node->NextReducible = nullptr;
  int merged = 0;
  // The children are leaves: an interior child would sit in a deeper level's list, and this is the
  // deepest level that has one.
  for (TOctreeNode*& child : node->Children) {
    if (!child) continue;
    node->RedSum += child->RedSum;
    node->GreenSum += child->GreenSum;
    node->BlueSum += child->BlueSum;
    node->PixelCount += child->PixelCount;
    FreeNode(child);
    child = nullptr;
    ++merged;
  }
  node->Leaf = true;
  leafCount_ -= merged - 1;
  return true;
}

void TColorQuantizer::AddBitmapColors(const TGIFPixelSource& picture) {
  // A run of one colour goes straight to the leaf the first pixel reached, as long as no merge has
  // freed or absorbed it since.
  TOctreeNode* lastLeaf = nullptr;
  uint8_t lastRed = 0, lastGreen = 0, lastBlue = 0;
  for (int y = 0; y < picture.Height(); ++y) {
    const uint8_t* p = picture.Row(y);
    for (int x = 0; x < picture.Width(); ++x, p += 3) {
      if (lastLeaf && p[2] == lastRed && p[1] == lastGreen && p[0] == lastBlue) {
        CountInto(lastLeaf, lastRed, lastGreen, lastBlue);
        continue;
      }
      lastRed = p[2];
      lastGreen = p[1];
      lastBlue = p[0];
      lastLeaf = AddColor(lastRed, lastGreen, lastBlue);
      while (leafCount_ > maxColors_) {
        lastLeaf = nullptr;
        if (!MergeDeepestNode()) break;
      }
    }
  }
}

namespace {
void Collect(const TOctreeNode* node, TGIFPalette& out) {
  if (!node) return;
  if (node->Leaf) {
    if (node->PixelCount == 0)
      out.push_back({0, 0, 0});
    else
      out.push_back({uint8_t(node->RedSum / node->PixelCount), uint8_t(node->GreenSum / node->PixelCount),
                     uint8_t(node->BlueSum / node->PixelCount)});
    return;
  }
  for (const TOctreeNode* child : node->Children) Collect(child, out);
}
}  // namespace

TGIFPalette TColorQuantizer::CollectLeafColors() const {
  TGIFPalette colors;
  Collect(root_, colors);
  return colors;
}

TGIFPalette BuildOctreePalette(const TGIFPixelSource& picture, int colors, int colorBits, bool keepStatic) {
  int start = 0, wanted = colors;
  TGIFPalette palette;
  if (keepStatic) {
    palette.assign(256, TGIFColor{0, 0, 0});
    const TGIFPalette stock = StockPalette20();
    for (size_t i = 0; i < 10 && i < stock.size(); ++i) palette[i] = stock[i];
    for (size_t i = 10; i < 20 && i < stock.size(); ++i) palette[236 + i] = stock[i];
    start = 10;
    wanted = 236;
  } else {
    palette.assign(size_t(std::max(colors, 0)), TGIFColor{0, 0, 0});
  }
  TColorQuantizer quantizer(wanted, colorBits);
  quantizer.AddBitmapColors(picture);
  const TGIFPalette found = quantizer.CollectLeafColors();
  for (size_t i = 0; i < found.size() && int(i) < wanted && start + i < palette.size(); ++i)
    palette[start + i] = found[i];
  return palette;
}
