/*
 * Copies a window's properties to and from a settings storage through getter and setter callbacks
 * registered with AddStoredProp. Restoring checks a stored version number and then hands the
 * stored values to the setters; saving writes the version and then what the getters return. The
 * storage is not owned: a free notification clears the pointer if it is destroyed first, and save
 * and restore do nothing without one. The callbacks must stay usable until the last save.
 */
#include "storage/JvFormStorage.h"

#include "framework/Exceptions.h"

TJvFormStorage::TJvFormStorage(TComponent* owner) : TComponent(owner) {}

// Goes through SetAppStorage so that the storage drops its free notification to this object before
// the object is gone.
TJvFormStorage::~TJvFormStorage() { SetAppStorage(nullptr); }

void TJvFormStorage::SetAppStorage(TJvAppXMLFileStorage* storage)
{
    if (storage == appStorage_)
        return;
    if (appStorage_)
        appStorage_->RemoveFreeNotification(this);
    appStorage_ = storage;
    if (appStorage_)
        appStorage_->FreeNotification(this);
}

void TJvFormStorage::Notification(TComponent* component, TOperation operation)
{
    TComponent::Notification(component, operation);
    // The storage is already on its way out, so the pointer is just cleared; SetAppStorage would
    // call back into it.
    if (operation == TOperation::opRemove && component == appStorage_)
        appStorage_ = nullptr;
}

void TJvFormStorage::AddStoredProp(const std::string& entry, TStoredPropKind kind, Getter get, Setter set,
                                   TEnumNames names)
{
    // Equal on both kinds of mismatch: an enumeration without names (true == true) and another
    // kind with names (false == false).
    if ((kind == TStoredPropKind::Enumeration) == names.empty())
        throw Exception("\"" + entry + "\": names go with an enumeration, and only with one");
    std::string element = entry;
    // Only the first dot is replaced: "a.b.c" becomes "a_b.c".
    if (const std::size_t dot = element.find('.'); dot != std::string::npos)
        element[dot] = '_';
    props_.push_back({entry, std::move(element), kind, names, std::move(get), std::move(set)});
}

std::vector<std::string> TJvFormStorage::StoredProps() const
{
    std::vector<std::string> list;
    for (const Prop& p : props_)
        list.push_back(p.entry);
    return list;
}

std::string TJvFormStorage::PathOf(const std::string& name) const
{
    // The separator is added only when missing, so the prefixes "mainfrm" and "mainfrm\" both give
    // "mainfrm\FormVersion"; an empty prefix puts names directly below the root.
    if (appStoragePath_.empty() || appStoragePath_.back() == '\\')
        return appStoragePath_ + name;
    return appStoragePath_ + "\\" + name;
}

void TJvFormStorage::RestoreFormPlacement()
{
    if (!appStorage_)
        return;
    // Set before the version check, so a window whose stored settings were rejected still saves
    // its current ones in FormDestroy.
    restoredSinceSave_ = true;
    // This read is outside the try below, so a file that cannot be parsed throws to the caller
    // here.
    const int stored = appStorage_->ReadInteger(PathOf("FormVersion"), 0);
    if ((versionCheck_ == TJvFormPlacementVersionCheck::fpvcCheckGreaterEqual && stored < version_) ||
        (versionCheck_ == TJvFormPlacementVersionCheck::fpvcCheckEqual && stored != version_))
        return;
    for (const Prop& prop : props_) {
        try {
            // Asked first so that an absent entry does not run its setter at all, rather than
            // being assigned its own current value.
            if (appStorage_->ValueStored(PathOf(prop.element)))
                RestoreProp(prop);
        } catch (const std::exception&) {
            // One unreadable or unassignable entry must not cost the others.
        }
    }
    for (TJvStoredValue& item : storedValues_)
        if (!item.Name.empty())
            item.Value = appStorage_->ReadString(PathOf(item.Name), item.Value);
}

void TJvFormStorage::RestoreProp(const Prop& prop)
{
    const std::string path = PathOf(prop.element);
    // Serves as the default for the read. The getter must return the alternative that belongs to
    // the kind, or std::get throws std::bad_variant_access.
    const TStoredPropValue current = prop.get();
    switch (prop.kind) {
    case TStoredPropKind::Integer:
        prop.set(appStorage_->ReadInteger(path, std::get<int>(current)));
        break;
    case TStoredPropKind::Boolean:
        prop.set(appStorage_->ReadBoolean(path, std::get<bool>(current)));
        break;
    case TStoredPropKind::Text:
        prop.set(appStorage_->ReadString(path, std::get<std::string>(current)));
        break;
    case TStoredPropKind::Extended:
        prop.set(appStorage_->ReadExtended(path, std::get<double>(current)));
        break;
    case TStoredPropKind::Enumeration:
        prop.set(appStorage_->ReadEnumeration(path, prop.names, std::get<int>(current)));
        break;
    }
}

void TJvFormStorage::SaveFormPlacement()
{
    if (!appStorage_)
        return;
    // A failed save counts too: the destroy hook must not try again.
    restoredSinceSave_ = false;
    appStorage_->WriteInteger(PathOf("FormVersion"), version_);
    for (const Prop& prop : props_)
        SaveProp(prop);
    for (const TJvStoredValue& item : storedValues_)
        if (!item.Name.empty())
            appStorage_->WriteString(PathOf(item.Name), item.Value);
}

void TJvFormStorage::SaveProp(const Prop& prop)
{
    const std::string path = PathOf(prop.element);
    // The same pairing of kind and alternative as in RestoreProp, but here a mismatch ends the
    // save and later entries stay unwritten.
    const TStoredPropValue value = prop.get();
    switch (prop.kind) {
    case TStoredPropKind::Integer:
        appStorage_->WriteInteger(path, std::get<int>(value));
        break;
    case TStoredPropKind::Boolean:
        appStorage_->WriteBoolean(path, std::get<bool>(value));
        break;
    case TStoredPropKind::Text:
        appStorage_->WriteString(path, std::get<std::string>(value));
        break;
    case TStoredPropKind::Extended:
        appStorage_->WriteExtended(path, std::get<double>(value));
        break;
    case TStoredPropKind::Enumeration:
        appStorage_->WriteEnumeration(path, prop.names, std::get<int>(value));
        break;
    }
}

void TJvFormStorage::FormDestroy()
{
    if (restoredSinceSave_)
        SaveFormPlacement();
}
