#pragma once
// The settings file component: an XML document mirrored to a file beside the program.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/Component.h"

namespace storage::detail {
class XmlDocument;
}

// Conversions the storage applies to values and element names.
struct TJvAppXMLStorageOptions {
    std::string BooleanStringTrueValues = "TRUE, YES, Y";    // first word is written for True
    std::string BooleanStringFalseValues = "FALSE, NO, N";   // first word is written for False
    std::string InvalidCharReplacement = "_";                // replaces characters not allowed in names
    std::string WhiteSpaceReplacement;                       // empty: white space in a name is an error
};

// Names of an enumeration's members, in ordinal order.
using TEnumNames = std::span<const char* const>;

class TJvAppXMLFileStorage : public TComponent {
public:
    // Works out the program's folder once; nothing is read until Loaded() or Reload().
    explicit TJvAppXMLFileStorage(TComponent* owner);
    // Writes the document once more when FlushOnDestroy is set; never throws.
    ~TJvAppXMLFileStorage() override;

    // Points every storage created afterwards at `folder` instead of the program's
    // folder; an empty folder goes back to the program's.
    static void SetProgramFolderForTesting(const std::string& folder);
    // Points every storage created afterwards at `path` itself, as given (a relative path
    // from the current folder), whatever FileName says: a file named on the command line.
    // Empty goes back to FileName in the program's folder.
    static void SetExplicitFile(const std::string& path);

    void SetFilePath(const std::string& path) { explicitFile_ = path; }
    void SetReadFallback(const std::string&) {}
    void SetCreateFolder(bool) {}
    const std::string& SaveError() const { return saveError_; }
    const std::string& FileName() const { return fileName_; }
    void SetFileName(const std::string& name) { fileName_ = name; }
    // The program's folder, "/", and the file-name part of FileName; or the explicit file.
    std::string FullFileName() const;

    const std::string& RootNodeName() const { return rootNodeName_; }
    void SetRootNodeName(const std::string& name) { rootNodeName_ = name; }
    bool AutoReload() const { return autoReload_; }
    void SetAutoReload(bool on) { autoReload_ = on; }
    bool AutoFlush() const { return autoFlush_; }
    void SetAutoFlush(bool on) { autoFlush_ = on; }
    bool FlushOnDestroy() const { return flushOnDestroy_; }
    void SetFlushOnDestroy(bool on) { flushOnDestroy_ = on; }
    TJvAppXMLStorageOptions& StorageOptions() { return options_; }

    // After-loading hook: reads the file once (Reload); a malformed file throws.
    void Loaded() override;
    // Reads the file: none or zero bytes gives an empty root; malformed throws Exception.
    void Reload();
    // Writes the document over the file by temporary file and rename; failures are
    // silent. Does nothing until a Reload has succeeded, so an unread file is kept.
    void Flush() noexcept;

    // Paths are element names separated by "\", below the root: "mainfrm\FormVersion".
    // With AutoReload every call reads the file first; with AutoFlush every write saves.
    bool ValueStored(const std::string& path);
    // Missing -> `def`; text that is not an integer -> -1.
    int ReadInteger(const std::string& path, int def);
    void WriteInteger(const std::string& path, int value);
    // Missing -> `def`; the word lists, numbers nonzero/zero, anything else False.
    bool ReadBoolean(const std::string& path, bool def);
    void WriteBoolean(const std::string& path, bool value);
    // Single-byte text, entity-decoded. Missing -> `def`.
    std::string ReadString(const std::string& path, const std::string& def);
    void WriteString(const std::string& path, const std::string& value);
    // Stored as the 10 bytes of the 80-bit extended format in hex. Missing or too
    // short -> `def`; neither hex nor a decimal number -> throws Exception. The value
    // may be infinite or NaN when the file says so.
    double ReadExtended(const std::string& path, double def);
    void WriteExtended(const std::string& path, double value);
    // By member name, then by decimal ordinal; anything else throws Exception.
    int ReadEnumeration(const std::string& path, TEnumNames names, int def);
    void WriteEnumeration(const std::string& path, TEnumNames names, int value);

private:
    std::vector<std::string> PathOf(const std::string& path) const;
    std::optional<std::string> ReadValue(const std::string& path);
    void WriteValue(const std::string& path, const std::string& text);

    std::string folder_;
    std::string explicitFile_;  // empty: FileName in folder_
    std::string fileName_ = "Brixel.xml";
    std::string rootNodeName_ = "Configuration";
    bool autoReload_ = true;
    bool autoFlush_ = true;
    bool flushOnDestroy_ = true;
    TJvAppXMLStorageOptions options_;
    std::unique_ptr<storage::detail::XmlDocument> doc_;
    bool inSync_ = false;
    std::string saveError_;  // the document is what the file held at the last Reload
};
