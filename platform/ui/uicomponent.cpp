/*
 * Implements a bounds-checked pointer list, the assign protocol for persistent objects, components
 * that own each other by name and watch each other through free notification, and collections of
 * items. Components form an owner tree: InsertComponent and RemoveComponent call Notification
 * across the owner's family before the private Insert and Remove change components_ and owner_.
 * BeforeDestruction marks the subtree csDestroying, tells watchers while the object is whole,
 * frees the owned components and then leaves the owner. Free-notification links are held in the
 * freeNotifies_ vectors of both components, so whichever side goes first can unlink the other. A
 * collection owns its items, and an item leaves its collection from its own destructor. Update
 * runs only while updateCount_ is zero, so a BeginUpdate/EndUpdate pair turns many changes into
 * one Changed.
 */
#include "uicomponent.h"

#include <algorithm>
#include <cctype>

namespace ui {

// Property table for TComponent: Name is read and written through GetName/SetName, so a name set
// by the property system is checked like any other.
static std::vector<TPropInfo> ComponentProps() {
  return {prop::Str("Name", &TComponent::GetName, &TComponent::SetName),
          prop::Int<TComponent, intptr_t>("Tag", &TComponent::GetTag, &TComponent::SetTag, true, 0)};
}

// TPersistent is registered without a factory, so it cannot be made from its class reference;
// TList and TComponent get DefaultFactory.
UI_IMPLEMENT_CLASS(TList, TObject, DefaultFactory<TList>, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TPersistent, TObject, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TComponent, TPersistent, DefaultFactory<TComponent>, ComponentProps, nullptr, nullptr)

// ---- TList ----

void TList::Check(int i) const {
  // Valid indexes run from 0 to Count()-1; with 3 items, index 3 or -1 raises EListError carrying
  // the index.
  if (i < 0 || i >= Count()) throw EListError(Format(SListIndexError, i));
}
void* TList::Get(int i) const {
  Check(i);
  return items_[static_cast<size_t>(i)];
}
void TList::Put(int i, void* p) {
  Check(i);
  items_[static_cast<size_t>(i)] = p;
}
// Returns the new item's index, which is the count before the push.
int TList::Add(void* p) {
  items_.push_back(p);
  return Count() - 1;
}
void TList::Insert(int i, void* p) {
  // Unlike Check, i == Count() is accepted here and appends.
  if (i < 0 || i > Count()) throw EListError(Format(SListIndexError, i));
  items_.insert(items_.begin() + i, p);
}
void TList::Delete(int i) {
  Check(i);
  items_.erase(items_.begin() + i);
}
// Finds the first match only; duplicates are allowed, so Remove drops just the first of them.
int TList::IndexOf(void* p) const {
  auto it = std::find(items_.begin(), items_.end(), p);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}
int TList::Remove(void* p) {
  int i = IndexOf(p);
  if (i >= 0) Delete(i);
  return i;
}
void TList::Clear() { items_.clear(); }
// Both indexes are checked before anything moves, so a bad index leaves the list as it was.
void TList::Exchange(int a, int b) {
  Check(a);
  Check(b);
  std::swap(items_[static_cast<size_t>(a)], items_[static_cast<size_t>(b)]);
}
// Both indexes are checked against the count before the erase; for [A,B,C], Move(0,2) erases A to
// give [B,C] and inserts it at 2, giving [B,C,A].
void TList::Move(int from, int to) {
  if (from == to) return;
  void* p = Get(from);
  Check(to);
  items_.erase(items_.begin() + from);
  items_.insert(items_.begin() + to, p);
}
// compare returns a negative value when a goes before b; stable_sort keeps items that compare
// equal in their old order.
void TList::Sort(const std::function<int(void*, void*)>& compare) {
  std::stable_sort(items_.begin(), items_.end(), [&](void* a, void* b) { return compare(a, b) < 0; });
}

// ---- TPersistent ----

void TPersistent::Assign(TPersistent* source) {
  // Double dispatch: the source decides how to copy itself into this object through its AssignTo,
  // and the base AssignTo raises.
  if (source) {
    source->AssignTo(this);
    return;
  }
  // Raised here, not through AssignTo(this): a class whose AssignTo hands a destination of its own
  // class back to Assign would otherwise never return.
  throw EConvertError(Format("Cannot assign a nil to a %s", ClassName().c_str()));
}

// The message names the source class first, then the destination, or "nil" when there is none.
void TPersistent::AssignTo(TPersistent* dest) {
  throw EConvertError(Format("Cannot assign a %s to a %s", ClassName().c_str() /* source */,
                             dest ? dest->ClassName().c_str() : "nil"));
}

// Returns the owner's path unchanged when it is non-empty; otherwise, and with no owner, this
// object's class name.
std::string TPersistent::GetNamePath() {
  TPersistent* owner = GetOwner();
  std::string own = owner ? owner->GetNamePath() : std::string();
  return own.empty() ? ClassName() : own;
}

// ---- TComponent ----

bool IsValidIdent(const std::string& s) {
  // An empty string is not an identifier.
  if (s.empty()) return false;
  auto alpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
  // The first character must be a letter or underscore; the loop then admits digits too, so "_a1"
  // passes while "1a" and "a-b" fail.
  if (!alpha(s[0])) return false;
  for (char c : s)
    if (!alpha(c) && !std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The only base construction step is joining the owner, which checks that the component's name is
// unique among the owner's children.
void TComponent::Create(TComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

TComponent* NewComponent(TClass cls, TComponent* owner) {
  // The class must exist, have a factory and derive from TComponent; otherwise EClassNotFound
  // names the class, or "nil".
  if (!cls || !cls->Factory || !cls->InheritsFrom(&TComponent::StaticClassInfo))
    throw EClassNotFound(Format(SClassNotFound, cls ? cls->Name : "nil"));
  auto* c = static_cast<TComponent*>(cls->Factory());
  try {
    c->Create(owner);
    c->AfterConstruction();
  } catch (...) {
    // A component whose Create or AfterConstruction throws is freed here before the exception goes
    // on.
    c->Free();
    throw;
  }
  return c;
}

void TComponent::BeforeDestruction() {
  // Order matters: the subtree is marked first, watchers hear while the object is whole, owned
  // children are freed, and only then does the component leave its owner.
  if (!InState(csDestroying)) Destroying();
  NotifyFreeNotifies();
  DestroyComponents();
  if (owner_) owner_->RemoveComponent(this);
}

// Each entry is popped before its callbacks run, so a watcher that calls RemoveFreeNotification
// from its Notification finds nothing left to erase.
void TComponent::NotifyFreeNotifies() {
  // Tell everybody who asked; each removal also drops the mutual link.
  while (!freeNotifies_.empty()) {
    TComponent* c = freeNotifies_.back();
    freeNotifies_.pop_back();
    c->RemoveNotification(this);
    c->Notification(this, opRemove);
  }
}

TComponent::~TComponent() {
  // A component deleted without Free still leaves its owner and its links consistent.
  for (TComponent* c : freeNotifies_) c->RemoveNotification(this);
  freeNotifies_.clear();
  if (owner_) owner_->Remove(this);
}

void TComponent::Destroying() {
  // The flag makes repeated calls cheap and stops the recursion through children that are already
  // marked.
  if (InState(csDestroying)) return;
  state_ |= csDestroying;
  for (TComponent* c : components_) c->Destroying();
}

// Bounds-checked like TList, raising EListError for an index outside 0..ComponentCount()-1.
TComponent* TComponent::Components(int i) const {
  if (i < 0 || i >= ComponentCount()) throw EListError(Format(SListIndexError, i));
  return components_[static_cast<size_t>(i)];
}

int TComponent::ComponentIndex() const {
  // -1 when there is no owner or this component is not in the owner's list.
  if (!owner_) return -1;
  auto& v = owner_->components_;
  auto it = std::find(v.begin(), v.end(), this);
  return it == v.end() ? -1 : static_cast<int>(it - v.begin());
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  // An empty name never matches, so unnamed children cannot be found by name.
  if (name.empty()) return nullptr;
  for (TComponent* c : components_)
    if (SameText(c->name_, name)) return c;
  return nullptr;
}

void TComponent::ValidateRename(TComponent* c, const std::string& curName, const std::string& newName) {
  // Raises only when c is a child of this, the new name differs from the current one by more than
  // SameText ignores (renaming "Btn" to "btn" passes), and a child already holds it; an empty new
  // name always passes.
  if (c && !SameText(curName, newName) && c->owner_ == this && FindComponent(newName))
    throw EComponentError(Format(SDuplicateName, newName.c_str()));
}

void TComponent::SetName(const std::string& name) {
  // Empty names are allowed and mean unnamed; uniqueness is the owner's decision, and a parentless
  // component still goes through ValidateRename with c null so an override can check it.
  if (name_ == name) return;
  if (!name.empty() && !IsValidIdent(name)) throw EComponentError(Format(SInvalidName, name.c_str()));
  if (owner_)
    owner_->ValidateRename(this, name_, name);
  else
    ValidateRename(nullptr, name_, name);
  name_ = name;
}

void TComponent::InsertComponent(TComponent* c) {
  // The name clash is checked with an empty current name before anything changes, so a refused
  // insert leaves c with its old owner.
  if (!c->name_.empty()) ValidateRename(c, std::string(), c->name_);
  if (c->owner_) c->owner_->RemoveComponent(c);
  Insert(c);
  // Notification skips c itself, so the new child is not told about its own insertion.
  Notification(c, opInsert);
}

void TComponent::RemoveComponent(TComponent* c) {
  // The family is told while c is still listed; Remove then unlinks it.
  Notification(c, opRemove);
  Remove(c);
}

// No checks: callers validate first.
void TComponent::Insert(TComponent* c) {
  components_.push_back(c);
  c->owner_ = this;
}

void TComponent::Remove(TComponent* c) {
  auto it = std::find(components_.begin(), components_.end(), c);
  if (it != components_.end()) components_.erase(it);
  // owner_ is cleared even when c was not in the list.
  c->owner_ = nullptr;
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* c = components_.back();
    // Remove runs before Free, so the child's BeforeDestruction sees no owner and does not call
    // RemoveComponent on this component.
    Remove(c);
    c->Free();
  }
}

void TComponent::Notification(TComponent* c, TOperation op) {
  // On opRemove this side first drops any free-notification link to c, so no dangling watcher
  // pointer survives.
  if (op == opRemove && c) {
    RemoveNotification(c);
  }
  // Owned components hear about every insertion and removal in their owner's family.
  for (size_t i = components_.size(); i-- > 0;) {
    if (i < components_.size() && components_[i] != c) components_[i]->Notification(c, op);
  }
}

void TComponent::FreeNotification(TComponent* c) {
  // Null and self are ignored; each side is added at most once, so repeated calls keep a single
  // mutual link, but only this component gets csFreeNotification.
  if (!c || c == this) return;
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), c) == freeNotifies_.end()) freeNotifies_.push_back(c);
  if (std::find(c->freeNotifies_.begin(), c->freeNotifies_.end(), this) == c->freeNotifies_.end())
    c->freeNotifies_.push_back(this);
  state_ |= csFreeNotification;
}

void TComponent::RemoveFreeNotification(TComponent* c) {
  // Drops both directions of the link; null is accepted.
  RemoveNotification(c);
  if (c) c->RemoveNotification(this);
}

void TComponent::RemoveNotification(TComponent* c) {
  auto it = std::find(freeNotifies_.begin(), freeNotifies_.end(), c);
  if (it != freeNotifies_.end()) freeNotifies_.erase(it);
}

void TComponent::GetChildren(const std::function<void(TComponent*)>&, TComponent*) {}

// Only csLoading is cleared; csReading is left for SetReading.
void TComponent::Loaded() { state_ &= ~csLoading; }

void TComponent::SetLoading(bool on) { SetState(csLoading, on); }
void TComponent::SetReading(bool on) { SetState(csReading, on); }

}  // namespace ui

namespace ui {

// Neither collection class gets a factory, so both must be constructed directly.
UI_IMPLEMENT_CLASS(TCollectionItem, TPersistent, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TCollection, TPersistent, nullptr, nullptr, nullptr, nullptr)

TCollectionItem::~TCollectionItem() {
  // An item deleted on its own still leaves its collection, which sends cnExtracting and Changed.
  if (collection_) collection_->RemoveItem(this);
}

void TCollectionItem::SetCollection(TCollection* c) {
  // Moving appends at the end of the new collection, and InsertItem gives the item a fresh ID
  // there.
  if (c == collection_) return;
  if (collection_) collection_->RemoveItem(this);
  if (c) c->InsertItem(this, c->Count());
}

int TCollectionItem::GetIndex() const {
  // -1 outside any collection; otherwise the item's position in items_.
  if (!collection_) return -1;
  auto& v = collection_->items_;
  return static_cast<int>(std::find(v.begin(), v.end(), this) - v.begin());
}

void TCollectionItem::SetIndex(int i) {
  int cur = GetIndex();
  // The target is clamped: with 5 items, SetIndex(9) places the item at 4 and SetIndex(-3) at 0;
  // Changed(true) follows because the other items' indexes shift too.
  if (cur < 0 || i == cur) return;
  auto& v = collection_->items_;
  if (i < 0) i = 0;
  if (i >= static_cast<int>(v.size())) i = static_cast<int>(v.size()) - 1;
  v.erase(v.begin() + cur);
  v.insert(v.begin() + i, this);
  Changed(true);
}

// Name paths of an item lead through its collection.
TPersistent* TCollectionItem::GetOwner() { return collection_; }

void TCollectionItem::Changed(bool all) {
  // Passes this item when only it changed and null for the whole collection; nothing is called
  // during an update.
  if (collection_ && collection_->updateCount_ == 0) collection_->Update(all ? nullptr : this);
}

TCollection::~TCollection() {
  updateCount_ = 1;  // no Update calls while the items go
  while (!items_.empty()) {
    TCollectionItem* i = items_.back();
    Notify(i, cnDeleting);
    // collection_ is cleared first so the item's destructor does not call RemoveItem on a vector
    // being emptied; items go from the back.
    i->collection_ = nullptr;
    items_.pop_back();
    delete i;
  }
}

TCollectionItem* TCollection::Items(int i) const {
  if (i < 0 || i >= Count()) throw EListError(Format(SListIndexError, i));
  return items_[static_cast<size_t>(i)];
}

// Validated like NewComponent; the item returned is not yet in any collection.
TCollectionItem* TCollection::CreateItem() {
  if (!itemClass_ || !itemClass_->Factory || !itemClass_->InheritsFrom(&TCollectionItem::StaticClassInfo))
    throw EClassNotFound(Format(SClassNotFound, itemClass_ ? itemClass_->Name : "nil"));
  return static_cast<TCollectionItem*>(itemClass_->Factory());
}

TCollectionItem* TCollection::Add() { return Insert(Count()); }

TCollectionItem* TCollection::Insert(int index) {
  // The index is checked before the item is made, so a bad index creates nothing.
  if (index < 0 || index > Count()) throw EListError(Format(SListIndexError, index));
  TCollectionItem* item = CreateItem();
  InsertItem(item, index);
  return item;
}

void TCollection::InsertItem(TCollectionItem* item, int index) {
  items_.insert(items_.begin() + index, item);
  item->collection_ = this;
  // IDs come from a counter that only grows: adding three items gives 0, 1, 2; deleting ID 1 and
  // adding again gives 3.
  item->id_ = nextId_++;
  Notify(item, cnAdded);
  Changed();
}

void TCollection::RemoveItem(TCollectionItem* item) {
  // Listeners hear cnExtracting while the item is still listed.
  Notify(item, cnExtracting);
  auto it = std::find(items_.begin(), items_.end(), item);
  if (it != items_.end()) items_.erase(it);
  item->collection_ = nullptr;
  Changed();
}

void TCollection::Delete(int index) {
  TCollectionItem* item = Items(index);
  Notify(item, cnDeleting);
  // The destructor calls RemoveItem, so Notify sees cnDeleting and then cnExtracting for the same
  // item.
  delete item;  // leaves the collection in its destructor
}

void TCollection::Clear() {
  if (items_.empty()) return;
  // The update bracket makes the whole clear produce one Changed at EndUpdate, and EndUpdate also
  // runs when a Delete throws.
  BeginUpdate();
  try {
    while (!items_.empty()) Delete(Count() - 1);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::Changed() {
  if (updateCount_ == 0) Update(nullptr);
}

void TCollection::BeginUpdate() { ++updateCount_; }

void TCollection::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate is ignored; reaching zero calls Changed once, even
  // if nothing changed.
  if (updateCount_ > 0 && --updateCount_ == 0) Changed();
}

TCollectionItem* TCollection::FindItemID(int id) const {
  // Linear search; null when no item has that ID.
  for (TCollectionItem* i : items_)
    if (i->id_ == id) return i;
  return nullptr;
}

void TCollection::Assign(TPersistent* source) {
  // The outer bracket keeps Clear's own EndUpdate from calling Update, so the copy ends with a
  // single Changed; new items are of this collection's item class and each copies itself from the
  // source item.
  if (auto* src = As<TCollection>(source)) {
    BeginUpdate();
    try {
      Clear();
      for (int i = 0; i < src->Count(); ++i) Add()->Assign(src->Items(i));
    } catch (...) {
      EndUpdate();
      throw;
    }
    EndUpdate();
    return;
  }
  // Any other source goes to the base, which raises unless the source's AssignTo handles a
  // collection.
  TPersistent::Assign(source);
}

}  // namespace ui
