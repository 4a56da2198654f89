#pragma once
// Port names for the selectors without hardware: installed for one scope, then the system's again.
#include <map>
#include <string>
#include <vector>

#include "serial/EnumComPorts.h"

class FakeComPorts final : public ComPortSource {
public:
    explicit FakeComPorts(std::vector<std::string> names = {}, int error = 0)
        : names_(std::move(names)), error_(error), previous_(SetComPortSource(this))
    {
    }
    ~FakeComPorts() override { SetComPortSource(previous_); }
    FakeComPorts(const FakeComPorts&) = delete;
    FakeComPorts& operator=(const FakeComPorts&) = delete;

    void Set(std::vector<std::string> names, int error = 0)
    {
        names_ = std::move(names);
        error_ = error;
    }
    // What the source reports of each port; ports not named here report nothing.
    void SetDetails(std::map<std::string, ComPortDetails> details) { details_ = std::move(details); }
    int Calls() const { return calls_; }

    int List(std::vector<std::string>& names) override
    {
        ++calls_;
        if (error_ != 0) {
            names.push_back("partial");  // a failing lister may have filled some already
            return error_;
        }
        names = names_;
        return 0;
    }

    ComPortDetails Details(const std::string& name) override
    {
        const auto found = details_.find(name);
        return found == details_.end() ? ComPortDetails{} : found->second;
    }

private:
    std::vector<std::string> names_;
    std::map<std::string, ComPortDetails> details_;
    int error_;
    int calls_ = 0;
    ComPortSource* previous_;
};
