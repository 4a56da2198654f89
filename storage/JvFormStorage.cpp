#include "storage/JvFormStorage.h"

#include "storage/JvAppXMLFileStorage.h"

TJvFormStorage::TJvFormStorage(TComponent* owner) : TComponent(owner) {}
TJvFormStorage::~TJvFormStorage() = default;
void TJvFormStorage::SetAppStorage(TJvAppXMLFileStorage* storage) { appStorage_ = storage; }
void TJvFormStorage::AddStoredProp(const std::string& entry, TStoredPropKind kind, Getter get, Setter set)
{
    props_.push_back({entry, entry, kind, std::move(get), std::move(set)});
}
std::vector<std::string> TJvFormStorage::StoredProps() const
{
    std::vector<std::string> list;
    for (const Prop& p : props_)
        list.push_back(p.entry);
    return list;
}
void TJvFormStorage::RestoreFormPlacement() {}
void TJvFormStorage::SaveFormPlacement() {}
void TJvFormStorage::FormDestroy() {}
void TJvFormStorage::Notification(TComponent* component, TOperation operation)
{
    TComponent::Notification(component, operation);
}
void TJvFormStorage::RestoreProp(const Prop&) {}
void TJvFormStorage::SaveProp(const Prop&) {}
