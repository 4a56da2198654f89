#include "framework/Component.h"

#include <algorithm>

namespace {
void Erase(std::vector<TComponent*>& list, TComponent* c)
{
    list.erase(std::remove(list.begin(), list.end(), c), list.end());
}
}  // namespace

TComponent::TComponent(TComponent* owner) : owner_(owner)
{
    if (owner_) {
        if (owner_->Loading())
            state_ |= csLoading;
        owner_->InsertComponent(this);
    }
}

TComponent::~TComponent()
{
    state_ |= csDestroying;
    // Tell followers first, while this component is still whole.
    auto followers = freeNotifies_;
    freeNotifies_.clear();
    for (TComponent* f : followers) {
        Erase(f->freeNotifies_, this);
        f->Notification(this, TOperation::opRemove);
    }
    DestroyComponents();
    if (owner_)
        owner_->RemoveComponent(this);
}

void TComponent::FreeNotification(TComponent* component)
{
    if (!component || component == this)
        return;
    if (std::find(freeNotifies_.begin(), freeNotifies_.end(), component) == freeNotifies_.end())
        freeNotifies_.push_back(component);
    if (std::find(component->freeNotifies_.begin(), component->freeNotifies_.end(), this) ==
        component->freeNotifies_.end())
        component->freeNotifies_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* component)
{
    if (!component)
        return;
    Erase(freeNotifies_, component);
    Erase(component->freeNotifies_, this);
}

void TComponent::DestroyComponents()
{
    while (!components_.empty()) {
        TComponent* last = components_.back();
        delete last;  // its destructor removes it from components_
    }
}

void TComponent::SetLoading(bool on)
{
    state_ = on ? (state_ | csLoading) : (state_ & ~csLoading);
}

void TComponent::SetDesigning(bool on)
{
    state_ = on ? (state_ | csDesigning) : (state_ & ~csDesigning);
}

void TComponent::Loaded() { SetLoading(false); }

void TComponent::Notification(TComponent* component, TOperation operation)
{
    if (operation == TOperation::opRemove) {
        Erase(freeNotifies_, component);
        Erase(components_, component);
    }
}

void TComponent::InsertComponent(TComponent* c)
{
    components_.push_back(c);
    Notification(c, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* c)
{
    Erase(components_, c);
    Notification(c, TOperation::opRemove);
    for (TComponent* sibling : std::vector<TComponent*>(components_))
        sibling->Notification(c, TOperation::opRemove);
}

TFormLoader::TFormLoader(TComponent* root) : root_(root) { root_->SetLoading(true); }

TFormLoader::~TFormLoader()
{
    if (!finished_) {
        // Unwinding after a failure: leave no component in the loading state.
        finished_ = true;
        for (TComponent* c : root_->Components())
            c->SetLoading(false);
        root_->SetLoading(false);
    }
}

void TFormLoader::Fixup(std::function<void()> resolve) { fixups_.push_back(std::move(resolve)); }

void TFormLoader::Finish()
{
    if (finished_)
        return;
    finished_ = true;
    for (auto& f : fixups_)
        f();
    fixups_.clear();
    std::vector<TComponent*> loaded = root_->Components();
    for (TComponent* c : loaded)
        c->Loaded();
    root_->Loaded();
}
