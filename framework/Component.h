#pragma once
// Component model: ownership, free notification, loading and design state.
#include <functional>
#include <string>
#include <vector>

#include "framework/Object.h"

enum class TOperation { opInsert, opRemove };

enum TComponentStateFlag : unsigned {
    csLoading = 1u << 0,
    csDesigning = 1u << 1,  // never set at run time; kept for the components' checks
    csDestroying = 1u << 2,
};

class TComponent : public TObject {
public:
    // A component with an owner is destroyed by it and starts loading if the owner loads.
    explicit TComponent(TComponent* owner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return owner_; }
    const std::string& Name() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }
    // Owned components in creation order.
    const std::vector<TComponent*>& Components() const { return components_; }

    unsigned ComponentState() const { return state_; }
    bool Loading() const { return state_ & csLoading; }
    bool Designing() const { return state_ & csDesigning; }

    // Asks to be told (Notification with opRemove) when `component` is destroyed.
    void FreeNotification(TComponent* component);
    void RemoveFreeNotification(TComponent* component);

    // Destroys the owned components, last created first.
    void DestroyComponents();

    // Loading: set by TFormLoader while stored values are applied.
    void SetLoading(bool on);
    // After-loading hook; the base clears the loading state.
    virtual void Loaded();

protected:
    // Called when an owned or followed component is inserted or removed.
    virtual void Notification(TComponent* component, TOperation operation);
    void SetDesigning(bool on);  // for tests of the design-state checks only

private:
    void InsertComponent(TComponent* c);
    void RemoveComponent(TComponent* c);

    TComponent* owner_;
    std::string name_;
    unsigned state_ = 0;
    std::vector<TComponent*> components_;
    std::vector<TComponent*> freeNotifies_;
};

// Applies a form description to a root component: everything made while it lives
// is in the loading state; Finish resolves references, then runs each Loaded hook.
class TFormLoader {
public:
    explicit TFormLoader(TComponent* root);
    ~TFormLoader();  // Finish() if not called
    // Queues a reference to be resolved after every component has been read.
    void Fixup(std::function<void()> resolve);
    void Finish();

private:
    TComponent* root_;
    std::vector<std::function<void()>> fixups_;
    bool finished_ = false;
};
