#pragma once
// The form storage: saves and restores a window's listed properties through a storage.
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "framework/Component.h"
#include "storage/JvAppXMLFileStorage.h"

// How a stored property is read and written; an enumeration by its members' names.
enum class TStoredPropKind { Integer, Boolean, Text, Extended, Enumeration };

// A property's value: int for Integer and Enumeration (the ordinal), bool, text, double.
using TStoredPropValue = std::variant<int, bool, std::string, double>;

enum class TJvFormPlacementVersionCheck { fpvcNocheck, fpvcCheckGreaterEqual, fpvcCheckEqual };

// A named text value kept beside the properties; an empty name stores nothing.
struct TJvStoredValue {
    std::string Name;
    std::string Value;
};

class TJvFormStorage : public TComponent {
public:
    using Getter = std::function<TStoredPropValue()>;
    using Setter = std::function<void(const TStoredPropValue&)>;

    explicit TJvFormStorage(TComponent* owner);
    ~TJvFormStorage() override;

    TJvAppXMLFileStorage* AppStorage() const { return appStorage_; }
    void SetAppStorage(TJvAppXMLFileStorage* storage);
    // Prefix of every element path, e.g. "mainfrm\".
    const std::string& AppStoragePath() const { return appStoragePath_; }
    void SetAppStoragePath(const std::string& path) { appStoragePath_ = path; }
    // Window placement flags; only the empty set (nothing stored) is supported.
    unsigned Options() const { return 0; }
    int Version() const { return version_; }
    void SetVersion(int version) { version_ = version; }
    TJvFormPlacementVersionCheck VersionCheck() const { return versionCheck_; }
    void SetVersionCheck(TJvFormPlacementVersionCheck check) { versionCheck_ = check; }

    // Registers "component.Property"; stored as element "component_Property". An
    // Enumeration needs the names of its members; other kinds take none.
    void AddStoredProp(const std::string& entry, TStoredPropKind kind, Getter get, Setter set, TEnumNames names = {});
    // The registered entries, in order.
    std::vector<std::string> StoredProps() const;
    std::vector<TJvStoredValue>& StoredValues() { return storedValues_; }

    // Window shown: reads FormVersion (default 0) and stops if the check fails; then
    // restores each entry whose element exists. A failing entry is skipped.
    void RestoreFormPlacement();
    // Close allowed: writes FormVersion, then each entry in order; errors propagate.
    void SaveFormPlacement();
    // Window destroyed, while its parts still live: saves only if a restore happened
    // and no save since. The destructor never saves: the accessors may be gone.
    void FormDestroy();

protected:
    void Notification(TComponent* component, TOperation operation) override;

private:
    struct Prop {
        std::string entry;
        std::string element;
        TStoredPropKind kind;
        TEnumNames names;
        Getter get;
        Setter set;
    };
    std::string PathOf(const std::string& name) const;
    void RestoreProp(const Prop& prop);
    void SaveProp(const Prop& prop);

    TJvAppXMLFileStorage* appStorage_ = nullptr;
    std::string appStoragePath_;
    int version_ = 0;
    TJvFormPlacementVersionCheck versionCheck_ = TJvFormPlacementVersionCheck::fpvcCheckGreaterEqual;
    std::vector<Prop> props_;
    std::vector<TJvStoredValue> storedValues_;
    bool restoredSinceSave_ = false;
};
