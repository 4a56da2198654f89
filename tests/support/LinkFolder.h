#pragma once
// A temporary folder for device links, and the link replaced as udev replaces one.
#include <string>

class LinkFolder {
public:
    LinkFolder();   // a new folder under /tmp
    ~LinkFolder();  // removed with all it holds
    LinkFolder(const LinkFolder&) = delete;
    LinkFolder& operator=(const LinkFolder&) = delete;

    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Points `link` at `target` in one rename; a failure fails the test.
void PointAt(const std::string& link, const std::string& target);
