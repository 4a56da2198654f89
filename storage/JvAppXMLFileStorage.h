#pragma once
// The settings file component: an XML document mirrored to a file, by default beside the program.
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

    // The file itself, as given (a relative path from the current folder), whatever
    // FileName says. Empty (the default): FileName in the program's folder.
    void SetFilePath(const std::string& path) { filePath_ = path; }
    // Read from here while the file itself does not exist yet; saves always go to the
    // file. Empty: none.
    void SetReadFallback(const std::string& path) { readFallback_ = path; }
    // Creates the file's missing folders (mode 0700) before a save. Off by default.
    void SetCreateFolder(bool on) { createFolder_ = on; }
    // Why the last save did not happen, naming the file, in English on one line. Empty
    // after a save that succeeded, before any save, and when the file is read-only (no
    // write bit), which is skipped silently.
    const std::string& SaveError() const { return saveError_; }

    const std::string& FileName() const { return fileName_; }
    void SetFileName(const std::string& name) { fileName_ = name; }
    // The file read and saved: the file path; else the program's folder, "/", and the
    // file-name part of FileName.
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
    // Reads the file, or while it does not exist the read fallback: none or zero bytes
    // gives an empty root; malformed throws Exception naming the file read.
    void Reload();
    // Writes the document over the file by temporary file and rename; a failure is kept
    // in SaveError. Does nothing (SaveError kept) until a Reload has succeeded, so an
    // unread file is kept.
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
    // The reason the save failed, or empty when it succeeded or was skipped.
    std::string Save() const;

    std::string folder_;
    std::string filePath_;  // empty: FileName in folder_
    std::string readFallback_;
    bool createFolder_ = false;
    std::string saveError_;
    std::string fileName_ = "Brixel.xml";
    std::string rootNodeName_ = "Configuration";
    bool autoReload_ = true;
    bool autoFlush_ = true;
    bool flushOnDestroy_ = true;
    TJvAppXMLStorageOptions options_;
    std::unique_ptr<storage::detail::XmlDocument> doc_;
    bool inSync_ = false;  // the document is what the file held at the last Reload
};
